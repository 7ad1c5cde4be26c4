// libFuzzer target: arbitrary bytes through our TGA decoder (every image type, colour maps, the
// run-length packets, origins, the 2.0 footer and extension area). Differential where Qt's reader
// also reads the file (uncompressed true-colour 2.0 files): the same size and colours. Qt ignores
// the extension area's attributes type, so where that says premultiplied only opaque pixels are
// compared, and elsewhere colours where the two alphas agree or ours is opaque ("no alpha"). Qt
// also ignores the right-to-left bit of the image descriptor (its picture is mirrored back first)
// and hands 15- and 16-bit channels back unscaled, 0 to 31 (scaled here as we do, round(v * 255 / 31)).
// It skips an image ID twice, so it is given the file without one, and misplaces the pixels of a
// file that also carries a colour map (all come back transparent black), so those are not compared.

#include "imagefiles/tga/tgafile.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    // Small limits keep each run quick while still letting a short file claim a large picture.
    const ReadOptions options{SizeLimits{4096, qint64(4096) * 4096}, 1};
    const ReadResult loaded = readTga({data, size}, options);
    if (!loaded) {
        if (loaded.cause.isEmpty())
            __builtin_trap();
        return 0;
    }
    const QImage &image = loaded.image;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        __builtin_trap();
    if (!fitsLimits(image.width(), image.height(), options.limits))
        __builtin_trap();

    // Qt's reader needs a 2.0 footer, and takes one even where it would overlap the header (then
    // spending seconds on a 36-byte file); only files with room for one are compared.
    if (size < 18 + 26 || std::memcmp(data + size - 18, "TRUEVISION-XFILE.", 18) != 0 || data[1] != 0)
        return 0;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const int idLength = data[0]) {
        bytes.remove(18, idLength);
        bytes[0] = 0;
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    QImage theirs;
    if (!reader.read(&theirs))
        return 0;
    if (theirs.size() != image.size())
        __builtin_trap();
    theirs = theirs.convertToFormat(QImage::Format_ARGB32);
    if (data[17] & 0x10)
        theirs = theirs.mirrored(true, false);
    // The attributes type, 4 being premultiplied alpha, at offset 494 of a 2.0 extension area.
    bool premultiplied = false;
    {
        const quint32 extension = qFromLittleEndian<quint32>(data + size - 26);
        premultiplied = extension >= 18 && extension < size && size - extension >= 495 && data[extension + 494] == 4;
    }
    const bool fiveBit = data[16] == 15 || data[16] == 16;
    auto widened = [](int c) { return c <= 31 ? (c * 255 + 15) / 31 : 256; };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb ours = image.pixel(x, y);
            QRgb qt = theirs.pixel(x, y);
            if (fiveBit)
                qt = qRgba(widened(qRed(qt)), widened(qGreen(qt)), widened(qBlue(qt)), qAlpha(qt));
            const bool sameAlpha = qAlpha(ours) == qAlpha(qt);
            const bool comparable = premultiplied ? qAlpha(ours) == 255 : (sameAlpha || qAlpha(ours) == 255);
            if (comparable && (ours & 0xFFFFFF) != (qt & 0xFFFFFF))
                __builtin_trap();
        }
    return 0;
}
