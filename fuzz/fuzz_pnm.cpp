// libFuzzer target, differential: our PBM/PGM/PPM decoder against Qt's reader. Where both read a
// file, every channel agrees within 1 (Qt truncates where we round); our refusals carry a cause.
// Left out of the comparison: plain PBM (Qt reads "0110" as one number, where pbm(5) makes each
// digit a pixel of its own), files holding a form feed or vertical tab byte (whitespace to
// Netpbm's reader and ours, not to Qt's, which then starts the raster elsewhere), and files with
// both '#' and a carriage return (a comment ends at either line end; Qt's ends at LF only).

#include "codecs.h"

#include <QBuffer>
#include <QImageReader>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    if (size < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
        return 0;
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    const ReadOptions options{SizeLimits{4096, qint64(4096) * 4096}, 1};
    const ReadResult ours = readPnm({data, size}, options);
    if (!ours) {
        if (ours.cause.isEmpty())
            __builtin_trap();
        return 0;
    }
    const QImage &image = ours.image;
    if (image.format() != QImage::Format_RGB32 || !fitsLimits(image.width(), image.height(), options.limits))
        __builtin_trap();

    if (data[1] == '1' || std::memchr(data, '\f', size) || std::memchr(data, '\v', size)
        || (std::memchr(data, '#', size) && std::memchr(data, '\r', size)))
        return 0;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ppm");
    QImage theirs;
    if (!reader.read(&theirs) || theirs.size() != image.size())
        return 0;
    theirs = theirs.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 1 || std::abs(qGreen(a) - qGreen(b)) > 1
                || std::abs(qBlue(a) - qBlue(b)) > 1)
                __builtin_trap();
        }
    return 0;
}
