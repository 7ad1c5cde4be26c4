// Writes the seed corpus of fuzz_rows into the folder named on the command line: small BMP, PNG and
// JPEG and WebP files of the kinds the band readers take, each after a byte that picks the band height.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>

#include <cstring>

// Exits with 2 when the folder argument is missing and with 1 at the first picture that cannot be
// encoded or saved, so a partial corpus counts as a failure.
int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    QImage rgb(23, 19, QImage::Format_RGB32);
    QImage argb(17, 13, QImage::Format_ARGB32);
    // Xorshift needs a nonzero start, because zero would stay zero and give flat pictures. With a
    // fixed start each run draws the same pixels; argb continues the sequence where rgb stopped.
    quint32 state = 2463534242u;
    for (QImage *image : {&rgb, &argb})
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // The opaque picture gets its top byte forced to 0xFF. In argb that byte stays
                // noise, so the alpha seeds hold many degrees of transparency.
                image->setPixel(x, y, image == &rgb ? (state | 0xFF000000u) : state);
            }
    struct Seed
    {
        const char *name;
        QImage image;
        const char *format;
    };
    const Seed seeds[] = {
        {"rgb.bmp", rgb, "bmp"},
        {"indexed.bmp", rgb.convertToFormat(QImage::Format_Indexed8), "bmp"},
        {"rgb.png", rgb, "png"},
        {"argb.png", argb, "png"},
        {"grey.png", rgb.convertToFormat(QImage::Format_Grayscale8), "png"},
        {"deep.png", argb.convertToFormat(QImage::Format_RGBA64), "png"},
        {"indexed.png", rgb.convertToFormat(QImage::Format_Indexed8), "png"},
        {"rgb.jpeg", rgb, "jpeg"},
        {"grey.jpeg", rgb.convertToFormat(QImage::Format_Grayscale8), "jpeg"},
        {"progressive.jpeg", rgb, "jpeg"},
        {"rgb.webp", rgb, "webp"},
        {"argb.webp", argb, "webp"},
        {"lossless.webp", argb, "webp"},
    };
    int band = 0;
    for (const Seed &seed : seeds) {
        // Runs 5, 10 and so on to 65 for the thirteenth seed, so the seeds start from different
        // band heights and the value still fits in one byte.
        QByteArray bytes(1, char(band += 5));
        QBuffer buffer(&bytes);
        // Append keeps the band byte already in the array; writing from position 0 would put the
        // start of the image over it.
        buffer.open(QIODevice::WriteOnly | QIODevice::Append);
        QImageWriter writer(&buffer, seed.format);
        writer.setProgressiveScanWrite(std::strncmp(seed.name, "progressive", 11) == 0);
        if (std::strncmp(seed.name, "lossless", 8) == 0)
            writer.setQuality(100); // Qt's WebP writer: lossless
        if (!writer.write(seed.image))
            return 1;
        QFile file(QDir(QString::fromLocal8Bit(argv[1])).filePath(QString::fromLatin1(seed.name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
