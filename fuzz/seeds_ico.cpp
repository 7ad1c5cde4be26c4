// Writes the seed corpus of fuzz_ico: icons and cursors holding bitmaps of 1, 2, 4, 8, 16, 24 and
// 32 bits with their AND masks, a V5 header, bit fields, a PNG image, and directories of several
// images whose largest is not the first.

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QList>
#include <QtEndian>

namespace {

// Byte order is fixed here and in put16, so the icons are the same on any host.
void put32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void put16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

// A DIB of `bits` bits: a header of `headerSize` bytes, a full colour table for 8 bits and fewer,
// patterned colour rows, then the AND mask.
QByteArray dib(int width, int height, int bits, quint32 headerSize = 40, quint32 compression = 0)
{
    QByteArray out;
    put32(out, headerSize);
    put32(out, quint32(width));
    put32(out, quint32(2 * height));
    put16(out, 1);
    put16(out, quint16(bits));
    put32(out, compression);
    // Zeros fill the rest of the header, so a 124-byte one has its mask fields at zero.
    while (out.size() < qsizetype(headerSize))
        out.append('\0');
    // With a 40-byte header the three 5-6-5 masks stand between the header and the pixels.
    if (compression == 3 && headerSize == 40) {
        put32(out, 0xF800);
        put32(out, 0x07E0);
        put32(out, 0x001F);
    }
    // The mask keeps the fourth byte of each entry zero; entry 1 is 0x214385.
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i)
            put32(out, quint32(i * 0x10305 + 0x204080) & 0xFFFFFF);
    // Both strides round up to 4 bytes: 7 pixels at 24 bits take 24 bytes, and their mask row
    // takes 4.
    const int stride = (width * bits + 31) / 32 * 4;
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < stride; ++i)
            out.append(char((i * 29 + y * 13) ^ (i >> 2)));
    const int maskStride = (width + 31) / 32 * 4;
    // Set bits mark transparent pixels, so rows 0, 3, 6 and so on are partly see-through and the
    // others leave the colours alone.
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < maskStride; ++i)
            out.append(char(y % 3 == 0 ? 0x0F << (i % 4) : 0));
    return out;
}

// Alpha grows along the diagonal and wraps past 255, as qRgba keeps the low 8 bits: at (8, 5) it
// is 260, stored as 4.
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 16, y * 16, 128, (x + y) * 20));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// The size the directory entry states, which may differ from the size inside data.
struct Image
{
    int width, height;
    QByteArray data;
};

// Entries and data are written in the same order, so adding up the sizes gives each offset. The
// first image starts at 6 + 16 * n, which is 86 for five images.
QByteArray directory(int type, const QList<Image> &images)
{
    QByteArray out;
    put16(out, 0);
    put16(out, quint16(type));
    put16(out, quint16(images.size()));
    quint32 offset = quint32(6 + 16 * images.size());
    for (const Image &image : images) {
        out.append(char(image.width & 0xFF));
        out.append(char(image.height & 0xFF));
        out.append('\0');
        out.append('\0');
        // In a cursor these two fields are the hotspot, here (3, 5); in an icon they are planes
        // and bit depth, given as 32 whatever the bitmap holds.
        put16(out, type == 2 ? 3 : 1);
        put16(out, type == 2 ? 5 : 32);
        put32(out, quint32(image.data.size()));
        put32(out, offset);
        offset += quint32(image.data.size());
    }
    for (const Image &image : images)
        out += image.data;
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    auto save = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    for (const int bits : {1, 2, 4, 8, 16, 24, 32})
        save(qPrintable(QStringLiteral("bits%1.ico").arg(bits)), directory(1, {{7, 5, dib(7, 5, bits)}}));
    save("v5-32.ico", directory(1, {{6, 4, dib(6, 4, 32, 124)}}));
    save("v5-24.ico", directory(1, {{6, 4, dib(6, 4, 24, 124)}}));
    save("bitfields16.ico", directory(1, {{5, 3, dib(5, 3, 16, 40, 3)}}));
    save("png.ico", directory(1, {{9, 6, png(9, 6)}}));
    save("cursor.cur", directory(2, {{8, 8, dib(8, 8, 4)}}));
    // Three images share the largest size, 12 x 10, at 8, 24 and 24 bits, so size alone does not
    // settle the choice.
    save("several.ico",
        directory(1,
            {{4, 4, dib(4, 4, 32)}, {12, 10, dib(12, 10, 8)}, {12, 10, dib(12, 10, 24)}, {12, 10, dib(12, 10, 24)},
                {3, 3, png(3, 3)}}));
    // A stated size of 0 means 256 in this format, while the PNG itself is 40 x 20.
    save("png-largest.ico", directory(1, {{8, 8, dib(8, 8, 32)}, {0, 0, png(40, 20)}}));
    return 0;
}
