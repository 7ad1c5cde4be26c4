// Writes the seed corpus of fuzz_bmp: one small file of each BMP kind the reader takes, and
// run-length files whose streams already carry long runs of deltas and of runs past the row.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

namespace {

// Shifting puts the low byte first on any host: 0x07E0 goes out as E0 07 00 00.
void append32(QByteArray &out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// One row of the table in main. A negative height means rows stored top down, and masks run red,
// green, blue, then alpha.
struct Kind
{
    const char *name;
    quint32 headerSize;
    qint32 width;
    qint32 height;
    quint16 bitCount;
    quint32 compression;
    QList<quint32> masks; // in the header where it has room, else after it
    int paletteEntries;
    QByteArray pixels; // empty: patterned rows of the right size
};

// Builds the parts after the 14-byte file header first, because that header needs their sizes.
QByteArray bmp(const Kind &k)
{
    QByteArray info(int(k.headerSize), '\0');
    // Bytes past the end of a short header are dropped: with headerSize 16, the compression put at
    // 16 writes nothing and the header keeps its length.
    auto put = [&info](int at, quint32 value, int size) {
        for (int i = 0; i < size && at + i < info.size(); ++i)
            info[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    put(0, k.headerSize, 4);
    if (k.headerSize == 12) {
        put(4, quint32(k.width), 2);
        put(6, quint32(k.height), 2);
        put(8, 1, 2);
        put(10, k.bitCount, 2);
    } else {
        put(4, quint32(k.width), 4);
        put(8, quint32(k.height), 4);
        put(12, 1, 2);
        put(14, k.bitCount, 2);
        put(16, k.compression, 4);
    }
    QByteArray after;
    for (int i = 0; i < k.masks.size(); ++i) {
        // Mask i ends at byte 44 + 4 * i, so a 52-byte header holds three masks and a 56-byte one
        // four; a 40-byte header holds none.
        if (k.headerSize >= 52 && 44 + 4 * i <= int(k.headerSize))
            put(40 + 4 * i, k.masks[i], 4);
        else
            append32(after, k.masks[i]);
    }
    // Entries take three bytes after a 12-byte header and four after the others.
    for (int i = 0; i < k.paletteEntries; ++i) {
        after.append(char(i * 40));
        after.append(char(255 - i * 16));
        after.append(char(i * 90));
        if (k.headerSize != 12)
            after.append('\0');
    }
    QByteArray pixels = k.pixels;
    if (pixels.isEmpty()) {
        // Rows are padded to 4 bytes: 5 pixels of 24 bits give (120 + 31) / 32 * 4 = 16.
        const int stride = (k.width * k.bitCount + 31) / 32 * 4;
        for (int i = 0; i < stride * std::abs(k.height); ++i)
            pixels.append(char(i * 29 + 7));
    }
    QByteArray out("BM");
    const quint32 offset = 14 + k.headerSize + quint32(after.size());
    append32(out, offset + quint32(pixels.size()));
    append32(out, 0);
    append32(out, offset);
    return out + info + after + pixels;
}

QByteArray repeated(const QByteArray &unit, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));
    // The lengths are given because the streams contain zero bytes. Each delta moves 255 pixels
    // right and no rows, in a picture one pixel wide; then come one pixel, end of line and end of
    // bitmap.
    const QByteArray deltas = repeated(QByteArray("\0\2\377\0", 4), 20000) + QByteArray("\1\1\0\0\0\1", 6);
    // Runs of 255 pixels in rows of 3, then literal groups of three indices, each with a pad byte
    // to keep the stream on 16-bit units.
    const QByteArray longRuns = repeated(QByteArray("\377\1", 2), 3000) + repeated(QByteArray("\0\3\1\2\1\0", 6), 3000)
        + QByteArray("\0\1", 2);
    // Four pixels and a delta of (1, 1) reach x = 5 of 6, so the five literal pixels that follow
    // cross the row's end. They fill three bytes, padded to four.
    const QByteArray rle4 = QByteArray("\4\x12\0\2\1\1\0\5\x12\x34\x50\0\0\0\3\x21", 16) + QByteArray("\0\1", 2);
    const QList<Kind> kinds = {
        {"1bit", 40, 13, 3, 1, 0, {}, 2, {}},
        {"2bit", 40, 7, 2, 2, 0, {}, 4, {}},
        {"4bit", 40, 9, -3, 4, 0, {}, 16, {}},
        {"8bit", 40, 5, 4, 8, 0, {}, 256, {}},
        {"16bit555", 40, 6, 2, 16, 0, {}, 0, {}},
        {"16bit565", 40, 6, 2, 16, 3, {0xF800, 0x07E0, 0x001F}, 0, {}},
        {"16bit4444", 40, 3, 2, 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0, {}},
        {"24bit", 40, 5, 3, 24, 0, {}, 0, {}},
        {"32bit", 40, 4, -2, 32, 0, {}, 0, {}},
        {"32bit1010102", 40, 3, 2, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0, {}},
        {"v5argb", 124, 3, 2, 32, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 0, {}},
        {"v3alpha56", 56, 3, 2, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}, 0, {}},
        {"v2rgb52", 52, 3, 2, 16, 3, {0xF800, 0x07E0, 0x001F}, 0, {}},
        {"os2v1", 12, 4, 3, 8, 0, {}, 5, {}},
        {"os2v1_24", 12, 3, 2, 24, 0, {}, 0, {}},
        {"os2v2_16", 16, 4, 2, 4, 0, {}, 16, {}},
        {"os2v2_64", 64, 4, 2, 8, 0, {}, 256, {}},
        {"rle8deltas", 40, 1, 1, 8, 1, {}, 2, deltas},
        {"rle8longruns", 40, 3, 2, 8, 1, {}, 3, longRuns},
        {"rle4", 40, 6, 3, 4, 2, {}, 16, rle4},
    };
    for (const Kind &kind : kinds) {
        QFile file(dir.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".bmp")));
        if (!file.open(QIODevice::WriteOnly) || file.write(bmp(kind)) < 0)
            return 1;
    }
    return 0;
}
