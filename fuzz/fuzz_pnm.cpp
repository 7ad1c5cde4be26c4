// libFuzzer target, differential: our PBM/PGM/PPM decoder against Qt's reader. Where both read a
// file, every channel agrees within 1 (Qt truncates where we round); our refusals carry a cause.
// Left out of the comparison: plain PBM (Qt reads "0110" as one number, where pbm(5) makes each
// digit a pixel of its own), files holding a form feed or vertical tab byte (whitespace to
// Netpbm's reader and ours, not to Qt's, which then starts the raster elsewhere), and files with
// both '#' and a carriage return (a comment ends at either line end; Qt's ends at LF only).
//
// PAM (P7), which Qt does not read: arbitrary bytes under the sanitizers with the same invariants;
// and an input starting with 'G' is made into a PAM of a tuple type, size, maxval, header layout
// and samples it chooses, and into the PGM or PPM of the same colour samples: our PAM must give
// exactly our PGM/PPM's colours, within 1 of Qt's, and the alpha round(a * 255 / maxval).
#include "imagefiles/pnm/pnmfile.h"

#include <QBuffer>
#include <QImageReader>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace picunite::imagefiles;

const ReadOptions Options{SizeLimits{4096, qint64(4096) * 4096}, 1};

ReadResult readBytes(const QByteArray &bytes)
{
    return readPnm({reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())}, Options);
}

void checkInvariants(const ReadResult &read)
{
    if (!read) {
        if (read.cause.isEmpty())
            __builtin_trap();
        return;
    }
    if (read.image.format() != QImage::Format_RGB32 && read.image.format() != QImage::Format_ARGB32)
        __builtin_trap();
    if (!fitsLimits(read.image.width(), read.image.height(), Options.limits))
        __builtin_trap();
}

// The 'G' inputs: parameters from the first bytes, samples from the rest.
void madePam(const uint8_t *data, size_t size)
{
    if (size < 6)
        return;
    static const char *const types[]
        = {"BLACKANDWHITE", "GRAYSCALE", "RGB", "BLACKANDWHITE_ALPHA", "GRAYSCALE_ALPHA", "RGB_ALPHA", nullptr};
    static const int depths[] = {1, 1, 3, 2, 2, 4};
    const int type = data[0] % 7; // 6: no TUPLTYPE line, the depth alone says
    const int depth = type == 6 ? 1 + data[1] % 4 : depths[type];
    const int width = 1 + data[2] % 17;
    const int height = 1 + data[3] % 9;
    const quint32 maxValue = type == 0 || type == 3 ? 1 : 1 + (quint32(data[4]) << 8 | data[5]) % 65535;
    const uint8_t layout = size > 6 ? data[6] : 0;
    data += 7;
    size = size > 7 ? size - 7 : 0;

    const bool colour = depth >= 3;
    const bool alpha = depth == 2 || depth == 4;
    QByteArray pam("P7\n");
    if (layout & 1)
        pam += "# made\n";
    const QByteArray gap = (layout & 2) ? "  \t" : " ";
    pam += "WIDTH" + gap + QByteArray::number(width) + "\n";
    pam += (layout & 4) ? "\n" : "";
    pam += "HEIGHT" + gap + QByteArray::number(height) + ((layout & 8) ? " \n" : "\n");
    pam += "DEPTH" + gap + QByteArray::number(depth) + "\n";
    pam += "MAXVAL" + gap + QByteArray::number(maxValue) + "\n";
    if (types[type])
        pam += QByteArray("TUPLTYPE") + gap + types[type] + "\n";
    pam += "ENDHDR\n";
    QByteArray pnm = QByteArray(colour ? "P6 " : "P5 ") + QByteArray::number(width) + ' ' + QByteArray::number(height)
        + ' ' + QByteArray::number(maxValue) + '\n';
    std::vector<quint32> alphas;
    std::size_t at = 0;
    for (int i = 0; i < width * height; ++i)
        for (int c = 0; c < depth; ++c) {
            quint32 v = 0;
            for (int b = 0; b < (maxValue > 255 ? 2 : 1); ++b, ++at)
                v = v << 8 | (at < size ? data[at] : uint8_t(at * 77));
            v %= maxValue + 1;
            QByteArray sample = maxValue > 255 ? QByteArray(1, char(v >> 8)) + char(v & 0xFF) : QByteArray(1, char(v));
            pam += sample;
            if (alpha && c == depth - 1)
                alphas.push_back(v);
            else
                pnm += sample;
        }
    const ReadResult ours = readBytes(pam);
    const ReadResult reference = readBytes(pnm);
    if (!ours || !reference || ours.image.size() != QSize(width, height))
        __builtin_trap();
    QByteArray bytes = pnm;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, colour ? "ppm" : "pgm");
    QImage theirs;
    if (!reader.read(&theirs) || theirs.size() != QSize(width, height))
        __builtin_trap();
    theirs = theirs.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb a = ours.image.pixel(x, y);
            const QRgb r = reference.image.pixel(x, y);
            const QRgb q = theirs.pixel(x, y);
            if ((a & 0xFFFFFF) != (r & 0xFFFFFF))
                __builtin_trap();
            if (std::abs(qRed(a) - qRed(q)) > 1 || std::abs(qGreen(a) - qGreen(q)) > 1
                || std::abs(qBlue(a) - qBlue(q)) > 1)
                __builtin_trap();
            const long expectedAlpha = alpha ? std::lround(alphas[std::size_t(y * width + x)] * 255.0 / maxValue) : 255;
            if (qAlpha(a) != expectedAlpha)
                __builtin_trap();
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size >= 1 && data[0] == 'G') {
        madePam(data + 1, size - 1);
        return 0;
    }
    if (size >= 2 && data[0] == 'P' && data[1] == '7') {
        checkInvariants(readPnm({data, size}, Options));
        return 0;
    }
    if (size < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
        return 0;
    const ReadOptions &options = Options;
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
