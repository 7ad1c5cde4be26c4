// Writes a small seed corpus for fuzz_load: tiny pictures in every format Qt writes here, plus the
// hand-made BMP kinds that only our own code reads (RLE8, RLE4).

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
    return 0;
}
