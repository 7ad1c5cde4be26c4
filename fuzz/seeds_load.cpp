// Writes a small seed corpus for fuzz_load: tiny pictures in every format Qt writes here, plus the
// hand-made kinds that only our own code reads (BMP RLE8 and RLE4, TGA, float TIFF, PNM beyond
// 8 bits) or that Qt does not write (GIF).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));

    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            image.setPixel(x, y, qRgba(x * 36, y * 50, (x ^ y) * 30, 64 + 40 * y));
    for (const QByteArray &format : QImageWriter::supportedImageFormats()) {
        QImageWriter writer(dir.filePath(QStringLiteral("seed.") + QString::fromLatin1(format)), format);
        writer.write(format == "jpeg" || format == "jpg" || format == "bmp"
                ? image.convertToFormat(QImage::Format_RGB32)
                : image);
    }
    QImageWriter progressive(dir.filePath(QStringLiteral("progressive.jpg")), "jpeg");
    progressive.setProgressiveScanWrite(true);
    progressive.write(image.convertToFormat(QImage::Format_RGB32));

    // 4 x 3 RLE8 with a delta, and 4 x 2 RLE4.
    const unsigned char rle8[] = {'B', 'M', 80, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,
        1, 0, 8, 0, 1, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0,
        255, 0, 0, 0, 4, 1, 0, 0, 1, 2, 0, 2, 2, 1, 1, 2, 0, 1};
    const unsigned char rle4[] = {'B', 'M', 76, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,
        1, 0, 4, 0, 2, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0,
        255, 0, 0, 0, 4, 0x12, 0, 0, 0, 3, 0x21, 0x20, 0, 1};
    for (const auto &[name, bytes, size] :
        {std::tuple{"rle8.bmp", rle8, sizeof rle8}, std::tuple{"rle4.bmp", rle4, sizeof rle4}}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(reinterpret_cast<const char *>(bytes), qint64(size));
    }

    // Kinds Qt does not write: a GIF (2 x 2, 3-bit codes), a run-length TGA whose first byte (an
    // image ID length of 1) picks the ".tga" name hint, a float TIFF, plain and 16-bit PNM.
    auto save = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    save("tiny.gif",
        QByteArray("GIF89a\x02\0\x02\0\x81\0\0\0\0\0\xFF\0\0\0\xFF\0\0\0\xFF\x21\xF9\x04\0\0\0\0\0"
                   "\x2C\0\0\0\0\x02\0\x02\0\0\x02\x03\x9C\x18\x14\0\x3B",
            50));
    save("rle.tga",
        QByteArray("\x01\0\x0A\0\0\0\0\0\0\0\0\0\x04\0\x03\0\x18\x20x\x85\x10\x20\x30\x02\x40\x50\x60"
                   "\x70\x80\x90\xA0\xB0\xC0\x82\xD0\xE0\xF0",
            37));
    QByteArray floatTiff("II*\0\x10\0\0\0\0\0\x80\x3E\0\0\x40\x3F\x0A\0", 18);
    auto entry = [&](quint16 tag, quint16 type, quint32 value) {
        const quint32 fields[] = {tag | quint32(type) << 16, 1, value};
        floatTiff += QByteArray(reinterpret_cast<const char *>(fields), sizeof fields);
    };
    entry(256, 4, 2);
    entry(257, 4, 1);
    entry(258, 3, 32);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, 8);
    entry(277, 3, 1);
    entry(278, 4, 1);
    entry(279, 4, 8);
    entry(339, 3, 3);
    floatTiff += QByteArray(4, '\0');
    save("float.tif", floatTiff);
    save("plain.ppm", "P3\n# c\n2 2\n1000\n0 500 1000 1 2 3\n4 5 6 999 998 997\n");
    save("plain.pbm", "P1 3 2 010 1 1 0\n");
    save("wide.pgm", QByteArray("P5 2 1 65535\n\x01\x02\xFF\xFE", 17));
    return 0;
}
