// The BMP reader: every header version and pixel kind it reads, the refusals, and the hostile
// run-length streams and colour tables it must survive. Fixtures are built byte by byte here.

#include "imagefiles/bmp/bmpheader.h"
#include "imagefiles/imagefile.h"
#include "testsupport.h"

#include <QBuffer>
#include <QImageReader>
#include <QTest>
#include <QtEndian>
#include <bit>
#include <cmath>
#include <malloc.h>
#include <optional>

using namespace picunite;
using imagefiles::Cause;
namespace causes = imagefiles::causes;

// Each fixture names only the fields it sets; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr QRgb Black = 0xFF000000u;
constexpr QRgb White = 0xFFFFFFFFu;
constexpr QRgb Red = 0xFFFF0000u;
constexpr QRgb Green = 0xFF00FF00u;
constexpr QRgb Blue = 0xFF0000FFu;
constexpr QRgb Grey = 0xFF808080u;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

QByteArray le16s(std::initializer_list<quint16> values)
{
    QByteArray b;
    for (quint16 v : values) {
        b.append(char(v & 0xFF));
        b.append(char(v >> 8));
    }
    return b;
}

QByteArray le32s(std::initializer_list<quint32> values)
{
    QByteArray b;
    for (quint32 v : values)
        for (int i = 0; i < 4; ++i)
            b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// Stored rows, each padded to four bytes; the first row given is the first in the file.
QByteArray padded(std::initializer_list<QByteArray> rows)
{
    QByteArray out;
    for (const QByteArray &row : rows)
        out += row + QByteArray((4 - row.size() % 4) % 4, '\0');
    return out;
}

// A BMP as the fields say. Info header fields that do not fit in `headerSize` are left out, as in
// the shorter OS/2 2.x headers. Masks go inside the header where it has room (52 and 56 bytes and
// up), the rest right after it; then the colour table, then the pixels.
struct Bmp
{
    // The defaults describe one uncompressed 24-bit pixel under a 40-byte header, so a fixture
    // states only what differs from that.
    quint32 headerSize = 40;
    qint32 width = 1;
    // Positive means the first stored row is the bottom one; negative means the rows are stored
    // top first.
    qint32 height = 1;
    quint16 bitCount = 24;
    quint32 compression = 0;
    quint32 colorsUsed = 0;
    // Written entry by entry as given. Its length is independent of colorsUsed, so a fixture can
    // declare more colours than the file holds, or leave the count at 0.
    QList<QRgb> palette;
    // In the order red, green, blue, alpha; the compression field must ask for them, as nothing
    // here sets it to match.
    QList<quint32> masks;
    // Copied into the file as it stands. Row padding, and the filler bytes when the data offset
    // leaves a gap, have to be part of it.
    QByteArray pixels;
    // Changes only the recorded offset, not where the bytes land: pixels always follow the colour
    // table directly.
    std::optional<quint32> dataOffset; // default: where the pixels are written

    QByteArray file() const
    {
        QByteArray info(int(headerSize), '\0');
        // Writes a little-endian field and stops at the header's end. In a 16-byte header the
        // fields at 16, 20 and 32 are dropped whole, while the bit count at 14 just fits.
        auto put = [&info](int at, quint32 value, int size) {
            for (int i = 0; i < size && at + i < info.size(); ++i)
                info[at + i] = char((value >> (8 * i)) & 0xFF);
        };
        put(0, headerSize, 4);
        // The 12-byte header has 16-bit width and height and no compression or colour count, so
        // those members have no effect with it.
        if (headerSize == 12) {
            put(4, quint32(width), 2);
            put(6, quint32(height), 2);
            put(8, 1, 2);
            put(10, bitCount, 2);
        } else {
            put(4, quint32(width), 4);
            put(8, quint32(height), 4);
            put(12, 1, 2);
            put(14, bitCount, 2);
            put(16, compression, 4);
            put(20, quint32(pixels.size()), 4);
            put(32, colorsUsed, 4);
        }
        QByteArray afterHeader;
        for (int i = 0; i < masks.size(); ++i) {
            // A 52-byte header holds three masks, at 40, 44 and 48; a fourth would end at 56 and
            // so goes after the header. A 56-byte header holds all four, and a 40-byte one none.
            if (40 + 4 * i + 4 <= int(headerSize) && headerSize >= 52)
                put(40 + 4 * i, masks[i], 4);
            else
                afterHeader += le32s({masks[i]});
        }
        // Entries are stored blue, green, red, followed by a zero byte except under the 12-byte
        // header, where an entry is 3 bytes long.
        for (QRgb c : palette) {
            afterHeader += bytes({qBlue(c), qGreen(c), qRed(c)});
            if (headerSize != 12)
                afterHeader += '\0';
        }
        // The 14 is the file header. With a 40-byte header and two colours the pixels start at 14
        // + 40 + 8 = 62.
        const quint32 natural = 14 + headerSize + quint32(afterHeader.size());
        const quint32 offset = dataOffset.value_or(natural);
        QByteArray out = "BM" + le32s({natural + quint32(pixels.size()), 0, offset});
        return out + info + afterHeader + pixels;
    }
};

// Builds a stream for a single pixel that consists almost wholly of moves to the right, four bytes
// for each delta. At 2^24 deltas it is 64 MiB long, hence the reserve.
QByteArray rle8OneByOneWithDeltas(int deltas)
{
    // Every delta moves 255 to the right: 2^24 of them pass 2^32, where a 32-bit position wraps.
    QByteArray data;
    data.reserve(qsizetype(deltas) * 4 + 8);
    for (int i = 0; i < deltas; ++i)
        data += bytes({0, 2, 255, 0});
    // After the moves comes a run of one pixel of entry 1, then end of line and end of picture.
    // Should that run land inside the picture, the pixel would be Green; the test expects it to be
    // clipped and the pixel to keep entry 0, Red.
    data += bytes({1, 1, 0, 0, 0, 1});
    Bmp b{.width = 1, .bitCount = 8, .compression = 1, .palette = {Red, Green}, .pixels = data};
    return b.file();
}

// The height follows from the list, so its length must be a multiple of the width. Pixels are
// stored as raw 32-bit words, which means the format must be a 32-bit one and the alpha byte is
// kept as given.
QImage picture(int width, const QList<QRgb> &topFirst, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, int(topFirst.size()) / width, format);
    for (int i = 0; i < topFirst.size(); ++i)
        reinterpret_cast<QRgb *>(image.scanLine(i / width))[i % width] = topFirst[i];
    return image;
}

imagefiles::ReadResult read(const QByteArray &file)
{
    return imagefiles::readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())});
}

// Takes the file by value because QBuffer wants a pointer to a writable array. The conversion
// drops any alpha, and a failed read stays null through it, so the caller can test for that.
QImage readWithQt(QByteArray file)
{
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    reader.setAutoTransform(false);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Qt Test pairs each slot with the `_data` slot of the same name and runs it once per row.
// Accepted files are compared with hand-written pictures, with a scaling formula or with Qt's
// reader, and refused ones by the identity of their cause. The last two groups check the header
// parser on a partial file and independence from old heap contents.
class TestBmp : public QObject
{
    Q_OBJECT

private slots:
    // Expected pictures list the top row first, while the stored rows start at the bottom unless
    // the height is negative. In the first row below, 0xA5 0x40 is stored first and so becomes the
    // lower row: bits 1010 0101 01 read Blue, Red, Blue, Red, Red, Blue, Red, Blue, Red, Blue.
    void decodes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QImage>("expected");

        // Indexed kinds, rows narrower than a byte's worth of pixels included.
        QTest::newRow("1-bit, 10 wide") << Bmp{.width = 10,
            .height = 2,
            .bitCount = 1,
            .palette = {Red, Blue},
            .pixels = padded({bytes({0xA5, 0x40}), bytes({0xFF, 0x80})})}
                                               .file()
                                        << picture(10,
                                               {Blue, Blue, Blue, Blue, Blue, Blue, Blue, Blue, Blue, Red, //
                                                   Blue, Red, Blue, Red, Red, Blue, Red, Blue, Red, Blue});
        // The leftmost pixel sits in the highest bits: 0x1B is 00 01 10 11, entries 0 to 3, and
        // the top two bits of 0x80 give entry 2 for the fifth pixel.
        QTest::newRow("2-bit") << Bmp{.width = 5,
            .bitCount = 2,
            .palette = {Red, Green, Blue, White},
            .pixels = padded({bytes({0x1B, 0x80})})}
                                      .file()
                               << picture(5, {Red, Green, Blue, White, Blue});
        // The high nibble comes first, so 0x21 0x00 gives entries 2, 1, 0; the low nibble of the
        // second byte is filler.
        QTest::newRow("4-bit, odd width")
            << Bmp{.width = 3, .bitCount = 4, .palette = {Red, Green, Blue}, .pixels = padded({bytes({0x21, 0x00})})}
                   .file()
            << picture(3, {Blue, Green, Red});
        QTest::newRow("8-bit, top-down") << Bmp{.width = 2,
            .height = -2,
            .bitCount = 8,
            .palette = {Red, Green, Blue},
            .pixels = padded({bytes({0, 1}), bytes({2, 2})})}
                                                .file()
                                         << picture(2, {Red, Green, Blue, Blue});

        // Colour tables: index past the table is black; a longer table than 2^bits is read.
        QTest::newRow("index beyond a 2-entry table is black") << Bmp{.width = 2,
            .bitCount = 4,
            .colorsUsed = 2,
            .palette = {Red, Green},
            .pixels = padded({bytes({0x15})})}
                                                                      .file()
                                                               << picture(2, {Green, Black});
        // The two extra entries still take up file space, so the pixels start at 54 + 16 = 70. The
        // bits 01 use only entries 0 and 1.
        QTest::newRow("table larger than 2^bits") << Bmp{.width = 2,
            .bitCount = 1,
            .colorsUsed = 4,
            .palette = {Red, Green, Blue, White},
            .pixels = padded({bytes({0x40})})}
                                                         .file()
                                                  << picture(2, {Red, Green});
        // Index 255 is the highest an 8-bit pixel can name. The 300 entries must not overrun a
        // table of 256, and the pixels still begin after all 1200 bytes of them.
        QTest::newRow("colour count beyond 256 in an 8-bit file") << Bmp{.width = 1,
            .bitCount = 8,
            .colorsUsed = 300,
            .palette = QList<QRgb>(300, Grey),
            .pixels = padded({bytes({255})})}
                                                                         .file()
                                                                  << picture(1, {Grey});
        // The data offset bounds the table: the pixels are never read as colours.
        QTest::newRow("1-bit, data offset leaves no room for the table")
            << Bmp{.width = 2, .bitCount = 1, .pixels = padded({bytes({0x40})}), .dataOffset = 54}.file()
            << picture(2, {Black, Black});
        // Offset 58 leaves 4 bytes after the headers' 54, which is one entry. Of the bits 01 the
        // first pixel finds Blue and the second has no entry.
        QTest::newRow("1-bit, data offset leaves room for one entry")
            << Bmp{.width = 2, .bitCount = 1, .palette = {Blue}, .pixels = padded({bytes({0x40})}), .dataOffset = 58}
                   .file()
            << picture(2, {Blue, Black});
        // 256 entries are declared, but the data offset of 62 leaves room for 2. Indexes 1 and 0
        // find their colours and 7 is black, where trusting the count would read pixels and
        // whatever follows them as colours.
        QTest::newRow("8-bit, table shorter than the declared count") << Bmp{.width = 3,
            .bitCount = 8,
            .colorsUsed = 256,
            .palette = {Red, Green},
            .pixels = padded({bytes({1, 0, 7})})}
                                                                             .file()
                                                                      << picture(3, {Green, Red, Black});

        // Data offsets: a gap is skipped; one pointing back into the headers means "right after the
        // colour table".
        QTest::newRow("24-bit, gap before the pixels")
            << Bmp{.width = 1, .pixels = QByteArray(6, '\x11') + padded({bytes({3, 2, 1})}), .dataOffset = 60}.file()
            << picture(1, {0xFF010203u});
        QTest::newRow("24-bit, data offset 0")
            << Bmp{.width = 1, .pixels = padded({bytes({3, 2, 1})}), .dataOffset = 0}.file()
            << picture(1, {0xFF010203u});
        // Offset 20 lies before the headers' end at 54, so it cannot be meant. The table of two
        // entries ends at 62 and the pixels are taken from there.
        QTest::newRow("8-bit, data offset inside the headers") << Bmp{.width = 2,
            .bitCount = 8,
            .colorsUsed = 2,
            .palette = {Red, Blue},
            .pixels = padded({bytes({1, 0})}),
            .dataOffset = 20}
                                                                      .file()
                                                               << picture(2, {Blue, Red});

        // OS/2 1.x: 3-byte entries, no count, so the data offset alone shows a short table.
        QTest::newRow("OS/2 1.x, 8-bit with 3 colours") << Bmp{.headerSize = 12,
            .width = 3,
            .bitCount = 8,
            .palette = {Red, Green, Blue},
            .pixels = padded({bytes({2, 1, 0})})}
                                                               .file()
                                                        << picture(3, {Blue, Green, Red});
        // Two 3-byte entries put the pixels at 14 + 12 + 6 = 32. The byte 0x40 is stored first and
        // is the lower row, Red then Blue; 0x80 is the upper one, Blue then Red.
        QTest::newRow("OS/2 1.x, 1-bit, 2 rows") << Bmp{.headerSize = 12,
            .width = 2,
            .height = 2,
            .bitCount = 1,
            .palette = {Red, Blue},
            .pixels = padded({bytes({0x40}), bytes({0x80})})}
                                                        .file()
                                                 << picture(2, {Blue, Red, Red, Blue});
        QTest::newRow("OS/2 1.x, 24-bit")
            << Bmp{.headerSize = 12, .width = 2, .pixels = padded({bytes({1, 2, 3, 4, 5, 6})})}.file()
            << picture(2, {0xFF030201u, 0xFF060504u});
        // OS/2 2.x: 4-byte entries, header cut anywhere from 16 bytes.
        QTest::newRow("OS/2 2.x, 16-byte header, 8-bit") << Bmp{.headerSize = 16,
            .width = 2,
            .bitCount = 8,
            .palette = QList<QRgb>(256, Red) << Green,
            .pixels = padded({bytes({0, 255})})}
                                                                .file()
                                                         << picture(2, {Red, Red});
        // Here the table starts at 14 + 64 = 78; a reader that assumed 40-byte headers would take
        // header bytes for colours.
        QTest::newRow("OS/2 2.x, 64-byte header, 4-bit") << Bmp{.headerSize = 64,
            .width = 2,
            .bitCount = 4,
            .colorsUsed = 2,
            .palette = {Green, Blue},
            .pixels = padded({bytes({0x10})})}
                                                                .file()
                                                         << picture(2, {Blue, Green});

        // 16 bits: 5-5-5 by default, then bit fields, every channel scaled to the full range.
        QTest::newRow("16-bit 5-5-5: white is 255")
            << Bmp{.width = 3, .bitCount = 16, .pixels = padded({le16s({0x7FFF, 0x4210, 0xFFFF})})}.file()
            << picture(3, {White, 0xFF848484u, White});
        // Green has 6 bits: 0x0400 holds green 32, and 32 * 255 / 63 = 129.5 rounds to 130, 0x82.
        // In 0x8001 red 16 of 31 gives 132, 0x84, and blue 1 of 31 gives 8.
        QTest::newRow("16-bit 5-6-5 bit fields") << Bmp{.width = 3,
            .bitCount = 16,
            .compression = 3,
            .masks = {0xF800, 0x07E0, 0x001F},
            .pixels = padded({le16s({0xFFFF, 0x0400, 0x8001})})}
                                                        .file()
                                                 << picture(3, {White, 0xFF008200u, 0xFF840008u});
        // Four bits scale by 17, so alpha 8 becomes 136, 0x88. The expected colour is full red
        // beside that alpha: channels are not premultiplied.
        QTest::newRow("16-bit 4-4-4-4 alpha bit fields")
            << Bmp{.width = 2,
                   .bitCount = 16,
                   .compression = 6,
                   .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
                   .pixels = padded({le16s({0x8F00, 0xF0F0})})}
                   .file()
            << picture(2, {0x88FF0000u, 0xFF00FF00u}, QImage::Format_ARGB32);
        QTest::newRow("16-bit bit fields in a 52-byte header") << Bmp{.headerSize = 52,
            .width = 1,
            .bitCount = 16,
            .compression = 3,
            .masks = {0xF800, 0x07E0, 0x001F},
            .pixels = padded({le16s({0xF81F})})}
                                                                      .file()
                                                               << picture(1, {0xFFFF00FFu});
        // The value has its alpha bit clear and blue at 31. The blue of a wholly transparent pixel
        // must survive, giving 0x000000FF rather than 0.
        QTest::newRow("16-bit alpha bit fields in a 56-byte header")
            << Bmp{.headerSize = 56,
                   .width = 1,
                   .bitCount = 16,
                   .compression = 3,
                   .masks = {0x7C00, 0x03E0, 0x001F, 0x8000},
                   .pixels = padded({le16s({0x001F})})}
                   .file()
            << picture(1, {0x000000FFu}, QImage::Format_ARGB32);

        // 32 bits: the alpha byte of BI_RGB is not alpha; bit fields wider than 8 bits scale down.
        QTest::newRow("32-bit BI_RGB ignores the fourth byte")
            << Bmp{.width = 2, .bitCount = 32, .pixels = bytes({1, 2, 3, 0, 4, 5, 6, 0x80})}.file()
            << picture(2, {0xFF030201u, 0xFF060504u});
        // In the second value red is 512 of 1023, which scales to 127.6 and rounds to 128, 0x80.
        // Blue is 1 of 1023 and rounds to 0. The top two bits belong to no mask and are ignored.
        QTest::newRow("32-bit 10-10-10-2") << Bmp{.width = 2,
            .bitCount = 32,
            .compression = 3,
            .masks = {0x3FF00000, 0x000FFC00, 0x000003FF},
            .pixels = le32s({0xFFFFFFFF, 0x20000000u | (1023u << 10) | 1u})}
                                                  .file()
                                           << picture(2, {White, 0xFF80FF00u});
        // Masks wider than 8 bits and of unequal width: red 1024 of 2047 gives 127.6, so 128,
        // while blue 511 of 1023 gives 127.4, so 127.
        QTest::newRow("32-bit 11-11-10") << Bmp{.width = 1,
            .bitCount = 32,
            .compression = 3,
            .masks = {0xFFE00000, 0x001FFC00, 0x000003FF},
            .pixels = le32s({(1024u << 21) | (2047u << 10) | 511u})}
                                                .file()
                                         << picture(1, {0xFF80FF7Fu});
        // The top two bits of 0x7FFFFFFF are 01, and 1 * 255 / 3 = 85 is alpha 0x55.
        QTest::newRow("32-bit 10-10-10-2 with 2-bit alpha (V5)") << Bmp{.headerSize = 124,
            .width = 1,
            .bitCount = 32,
            .compression = 3,
            .masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
            .pixels = le32s({0x7FFFFFFF})}
                                                                        .file()
                                                                 << picture(1, {0x55FFFFFFu}, QImage::Format_ARGB32);
        QTest::newRow("32-bit BGRA bit fields (V4)") << Bmp{.headerSize = 108,
            .width = 2,
            .bitCount = 32,
            .compression = 3,
            .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
            .pixels = bytes({1, 2, 3, 0, 4, 5, 6, 0x80})}
                                                            .file()
                                                     << picture(2, {0x00030201u, 0x80060504u}, QImage::Format_ARGB32);
        // The expected picture is RGB32 although the file has an alpha mask: with no pixel below
        // full alpha the reader gives the opaque format. The masks also put red in the lowest
        // byte, so bytes 1, 2, 3 are red, green, blue.
        QTest::newRow("32-bit alpha bit fields, every pixel opaque") << Bmp{.width = 1,
            .bitCount = 32,
            .compression = 6,
            .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
            .pixels = bytes({1, 2, 3, 0xFF})}
                                                                            .file()
                                                                     << picture(1, {0xFF010203u});
        // The pixel reads as 0x04030201. Green takes 0x02 and blue 0x01; red has no bits, and
        // neither the shift nor the scale of an empty mask may be worked out.
        QTest::newRow("32-bit, a mask that is empty gives 0") << Bmp{.width = 1,
            .bitCount = 32,
            .compression = 3,
            .masks = {0, 0xFF00, 0xFF},
            .pixels = bytes({1, 2, 3, 4})}
                                                                     .file()
                                                              << picture(1, {0xFF000201u});

        // The last row's padding may be missing.
        QTest::newRow("24-bit, last row unpadded")
            << Bmp{.width = 1, .height = 2, .pixels = padded({bytes({1, 2, 3})}) + bytes({4, 5, 6})}.file()
            << picture(1, {0xFF060504u, 0xFF030201u});
    }

    void decodes()
    {
        QFETCH(QByteArray, file);
        QFETCH(QImage, expected);
        const imagefiles::ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        // The format is checked on its own because an opaque picture has the same words in ARGB32
        // as in RGB32, so comparing pixels could not tell them apart.
        QCOMPARE(result.image.format(), expected.format());
        COMPARE_IMAGES(result.image, expected);
    }

    // Every value of a 16-bit picture against the rule written out: v of n bits becomes
    // round(v * 255 / (2^n - 1)). Pictures this large go through a table of all 65536 colours,
    // small ones are put together pixel by pixel; both must agree with the rule.
    void sixteenBitValuesScaleToTheFullRange_data()
    {
        QTest::addColumn<quint32>("compression");
        QTest::addColumn<QList<quint32>>("masks"); // red, green, blue, alpha; the first three for BI_RGB's 5-5-5
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("step"); // the pixel at index i holds i * step
        const QList<quint32> x555{0x7C00, 0x03E0, 0x001F, 0};
        const QList<quint32> x565{0xF800, 0x07E0, 0x001F, 0};
        const QList<quint32> x4444{0x0F00, 0x00F0, 0x000F, 0xF000};
        const QList<quint32> x1555{0x7C00, 0x03E0, 0x001F, 0x8000};
        // 512 wide with step 1 makes 128 rows, one pixel for each of the 65536 values.
        QTest::newRow("5-5-5, every value") << 0u << x555 << 512 << 1;
        QTest::newRow("5-6-5, every value") << 3u << x565 << 512 << 1;
        QTest::newRow("4-4-4-4 alpha, every value") << 6u << x4444 << 512 << 1;
        QTest::newRow("1-5-5-5 alpha, every value") << 6u << x1555 << 512 << 1;
        // 250 pixels in steps of 263 reach 249 * 263 = 65487, so the small picture samples nearly
        // the whole 16-bit range without wrapping.
        QTest::newRow("5-5-5, small") << 0u << x555 << 250 << 263;
        QTest::newRow("5-6-5, small") << 3u << x565 << 250 << 263;
        QTest::newRow("4-4-4-4 alpha, small") << 6u << x4444 << 250 << 263;
    }

    void sixteenBitValuesScaleToTheFullRange()
    {
        QFETCH(quint32, compression);
        QFETCH(QList<quint32>, masks);
        QFETCH(int, width);
        QFETCH(int, step);
        const int count = step == 1 ? 65536 : width;
        const int height = count / width;
        QByteArray pixels;
        for (int i = 0; i < count; ++i)
            pixels += le16s({quint16(i * step)});
        // The negative height stores rows top first, so file order matches the index. No padding
        // is needed, as rows of 512 and 250 pixels take 1024 and 500 bytes, both multiples of 4.
        Bmp bmp{.width = width, .height = -height, .bitCount = 16, .compression = compression, .pixels = pixels};
        // Plain 5-5-5 files carry no masks, and compression 3 is followed by three. A fourth there
        // would be written to the file as well and push the pixels back.
        if (compression != 0)
            bmp.masks = compression == 6 ? masks : masks.first(3);
        // The mask gives both the position and the width of the channel: 0x07E0 has 5 trailing
        // zeros and 6 set bits, so v = 0x0400 is 32 of 63 and becomes 130. Without a mask a colour
        // counts as 0 and alpha as 255.
        const auto channel = [](quint32 v, quint32 mask, int absent) {
            if (mask == 0)
                return absent;
            const int shift = std::countr_zero(mask);
            const int bits = std::popcount(mask);
            return int(std::lround(double((v & mask) >> shift) * 255.0 / double((1u << bits) - 1)));
        };
        const bool alpha = masks[3] != 0;
        QImage expected(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        for (int i = 0; i < count; ++i) {
            const quint32 v = quint16(i * step);
            expected.setPixel(i % width, i / width,
                qRgba(channel(v, masks[0], 0), channel(v, masks[1], 0), channel(v, masks[2], 0),
                    channel(v, masks[3], 255)));
        }
        const imagefiles::ReadResult result = read(bmp.file());
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(result.image.format(), expected.format());
        COMPARE_IMAGES(result.image, expected);
    }

    // Run-length streams: the position stays inside the picture, runs are clipped at the row's end,
    // and what the stream skips takes table entry 0.
    void decodesRunLength_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QImage>("expected");
        // The decoder has to get through the whole stream without painting; Red is entry 0, the
        // colour of a pixel the stream never reached.
        QTest::newRow("RLE8, 16.8 million deltas in a 1 x 1 picture")
            << rle8OneByOneWithDeltas(1 << 24) << picture(1, {Red});
        // The first absolute run has 5 pixels and a padding byte; Green and Blue fit the lower
        // row. The next run starts at the row's end and paints nothing, yet its 3 bytes and
        // padding must be stepped over for the end-of-line code to be found. The upper row then
        // gets one Green and keeps Red.
        QTest::newRow("RLE8, absolute runs past the row") << Bmp{.width = 2,
            .height = 2,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green, Blue},
            .pixels = bytes({0, 5, 1, 2, 1, 2, 1, 0, 0, 3, 2, 2, 2, 0, 0, 0, 1, 1, 0, 1})}
                                                                 .file()
                                                          << picture(2, {Green, Red, Green, Blue});
        // The replace turns the first pair into 255 pixels of entry 1, which fill the row. The
        // other 1999 pairs ask for entry 255 beyond the row's end and must change nothing.
        QTest::newRow("RLE8, runs past the row, many times") << Bmp{.width = 3,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green},
            .pixels = QByteArray(4000, '\xFF').replace(1, 1, "\x01") + bytes({0, 1})}
                                                                    .file()
                                                             << picture(3, {Green, Green, Green});
        // After one Green pixel the position is x = 1. The delta of 1 right and 1 up leads to x =
        // 2 in the upper row, where Blue goes; the four pixels passed over or never reached stay
        // Red.
        QTest::newRow("RLE8, delta skips keep entry 0") << Bmp{.width = 3,
            .height = 2,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green, Blue},
            .pixels = bytes({1, 1, 0, 2, 1, 1, 1, 2, 0, 1})}
                                                               .file()
                                                        << picture(3, {Red, Red, Blue, Green, Red, Red});
        // A delta of 200 rows leaves a picture of two, and the run behind it must not paint. The
        // upper row was never reached and is Red, and the file still counts as complete.
        QTest::newRow("RLE8, delta past the last row ends the picture") << Bmp{.width = 1,
            .height = 2,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green},
            .pixels = bytes({1, 1, 0, 2, 0, 200, 1, 1})}
                                                                               .file()
                                                                        << picture(1, {Red, Green});
        QTest::newRow("RLE8, stream ends with the last row, no end marker") << Bmp{.width = 1,
            .height = 1,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green},
            .pixels = bytes({1, 1, 0, 0})}
                                                                                   .file()
                                                                            << picture(1, {Green});
        // Five nibbles take 3 bytes and are padded to 4. The fifth pixel is clipped, as is the run
        // of two Blue that follows.
        QTest::newRow("RLE4, odd absolute run past the row") << Bmp{.width = 4,
            .bitCount = 4,
            .compression = 2,
            .palette = {Red, Green, Blue},
            .pixels = bytes({0, 5, 0x12, 0x12, 0x10, 0, 2, 0x22, 0, 1})}
                                                                    .file()
                                                             << picture(4, {Green, Blue, Green, Blue});
        QTest::newRow("RLE4, encoded run alternates the two nibbles") << Bmp{.width = 5,
            .bitCount = 4,
            .compression = 2,
            .palette = {Red, Green, Blue},
            .pixels = bytes({9, 0x12, 0, 1})}
                                                                             .file()
                                                                      << picture(5, {Green, Blue, Green, Blue, Green});
        // Run-length data with a negative height: the first row decoded is the top one.
        QTest::newRow("RLE8, top-down") << Bmp{.width = 1,
            .height = -2,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green},
            .pixels = bytes({1, 1, 0, 0, 1, 0, 0, 1})}
                                               .file()
                                        << picture(1, {Green, Red});
    }

    // The run-length table has the same two columns, so the check is shared; only the group of
    // rows differs.
    void decodesRunLength() { decodes(); }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Cause>("cause");
        const Cause truncated = causes::truncated();
        const Cause unsupported = causes::unsupportedVariant();
        const Cause badHeader = causes::badHeader();

        // Three pixels are 9 bytes and padded to 12, so three rows take 36 and the file 90.
        const QByteArray plain = Bmp{.width = 3, .height = 3, .pixels = QByteArray(36, '\x40')}.file();
        // Cutting 13 bytes goes well past the last row's 3 padding bytes, whose absence alone is
        // accepted.
        QTest::newRow("rows cut short") << plain.left(plain.size() - 13) << truncated;
        QTest::newRow("info header cut short") << plain.left(30) << truncated;
        QTest::newRow("file header only") << plain.left(14) << truncated;
        QTest::newRow("data offset past the end")
            << Bmp{.width = 1, .pixels = bytes({1, 2, 3, 0}), .dataOffset = 4096}.file() << truncated;
        // The fixture ends after its 54 header bytes, and one mask of the three is appended.
        QTest::newRow("bit-field masks cut short")
            << Bmp{.width = 1, .bitCount = 16, .compression = 3}.file() + le32s({0xF800}) << truncated;
        // One row and its end of line are complete; the single byte left over is half a code, and
        // the second row has no data.
        QTest::newRow("RLE8 stream ends before the picture") << Bmp{.width = 2,
            .height = 2,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red},
            .pixels = bytes({2, 0, 0, 0, 1})}
                                                                    .file()
                                                             << truncated;
        // Four nibbles need 2 bytes and 1 is there. The run must be refused before it reads past
        // the end.
        QTest::newRow("RLE4 absolute run cut short")
            << Bmp{.width = 4, .bitCount = 4, .compression = 2, .palette = {Red}, .pixels = bytes({0, 4, 0x12})}.file()
            << truncated;
        QTest::newRow("RLE8 delta cut short")
            << Bmp{.width = 4, .bitCount = 8, .compression = 1, .palette = {Red}, .pixels = bytes({0, 2, 1})}.file()
            << truncated;

        // Compression 3 means bit fields under the Windows headers but Huffman 1D under the
        // 64-byte OS/2 header, so the header size has to be considered with it.
        QTest::newRow("OS/2 Huffman 1D") << Bmp{.headerSize = 64,
            .width = 8,
            .bitCount = 1,
            .compression = 3,
            .palette = {Red, Blue},
            .pixels = QByteArray(8, '\0')}
                                                .file()
                                         << unsupported;
        QTest::newRow("OS/2 RLE24")
            << Bmp{.headerSize = 64, .width = 1, .compression = 4, .pixels = QByteArray(8, '\0')}.file() << unsupported;
        // The same number 4 as the OS/2 RLE24 row, here under a 124-byte header. The bit count of
        // 0 is legal for an embedded picture and must not lead to a bad-header refusal.
        QTest::newRow("embedded JPEG")
            << Bmp{.headerSize = 124, .width = 1, .bitCount = 0, .compression = 4, .pixels = QByteArray(8, '\0')}.file()
            << unsupported;
        QTest::newRow("embedded PNG")
            << Bmp{.headerSize = 124, .width = 1, .bitCount = 0, .compression = 5, .pixels = QByteArray(8, '\0')}.file()
            << unsupported;
        QTest::newRow("64-bit") << Bmp{.width = 1, .bitCount = 64, .pixels = QByteArray(8, '\0')}.file() << unsupported;
        QTest::newRow("CMYK")
            << Bmp{.width = 1, .bitCount = 32, .compression = 11, .pixels = QByteArray(8, '\0')}.file() << unsupported;
        QTest::newRow("24-bit bit fields") << Bmp{.width = 1,
            .bitCount = 24,
            .compression = 3,
            .masks = {0xFF, 0xFF00, 0xFF0000},
            .pixels = QByteArray(4, '\0')}
                                                  .file()
                                           << unsupported;

        QTest::newRow("width 0") << Bmp{.width = 0, .pixels = QByteArray(4, '\0')}.file() << badHeader;
        QTest::newRow("height 0") << Bmp{.height = 0, .pixels = QByteArray(4, '\0')}.file() << badHeader;
        QTest::newRow("negative width") << Bmp{.width = -3, .pixels = QByteArray(12, '\0')}.file() << badHeader;
        QTest::newRow("7 bits a pixel") << Bmp{.bitCount = 7, .pixels = QByteArray(4, '\0')}.file() << badHeader;
        // The compression and the bit count are each valid alone; together they contradict each
        // other, which counts as a bad header and not as an unsupported kind.
        QTest::newRow("RLE8 of 4 bits a pixel")
            << Bmp{.bitCount = 4, .compression = 1, .palette = {Red}, .pixels = bytes({0, 1})}.file() << badHeader;
        QTest::newRow("header size 13") << Bmp{.headerSize = 13, .pixels = QByteArray(4, '\0')}.file() << badHeader;
        // 16385 * 3 = 49155 bytes, padded to 49156: the row is complete, so the size limit of
        // 16384 is the one reason left to refuse it.
        QTest::newRow("16385 x 1") << Bmp{.width = 16385, .pixels = QByteArray(49156, '\0')}.file()
                                   << causes::tooLarge(16385, 1, 16384);
    }

    void refuses()
    {
        QFETCH(QByteArray, file);
        QFETCH(Cause, cause);
        const imagefiles::ReadResult result = read(file);
        QVERIFY2(!result, "decoded");
        // Only the identity is compared; the wording and the numbers in a cause's text are not
        // covered by this test.
        QCOMPARE(result.cause.id(), cause.id());
    }

    // The kinds Qt's reader gets right give its pixels exactly: noise through every row loop.
    void plainKindsDecodeAsQtDoes_data()
    {
        QTest::addColumn<QByteArray>("file");
        auto noise = [](int size, quint32 seed) {
            QByteArray data;
            quint32 state = seed;
            for (int i = 0; i < size; ++i) {
                // The product wraps at 32 bits, which is well defined for unsigned values. The top
                // byte is taken because the low bits of such a generator repeat after short
                // periods. A fixed seed gives the same file on every run.
                state = state * 1664525u + 1013904223u;
                data.append(char(state >> 24));
            }
            return data;
        };
        auto palette = [](int count) {
            QList<QRgb> colours;
            // Green counts down from 255, so no two entries are alike even with 256 of them and a
            // wrong index always shows.
            for (int i = 0; i < count; ++i)
                colours << qRgb(i * 37 & 0xFF, 255 - i, i * 11 & 0xFF);
            return colours;
        };
        for (const int bits : {1, 4, 8, 24, 32}) {
            for (const int width : {1, 7, 33}) {
                for (const int height : {5, -3}) {
                    // Rounds up to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 * 4
                    // = 8 bytes, and 7 pixels of 24 bits give 199 / 32 * 4 = 24. The noise fills
                    // the padding and unused bits too, which must not show in the picture.
                    const int stride = (width * bits + 31) / 32 * 4;
                    const Bmp bmp{.width = width,
                        .height = height,
                        .bitCount = quint16(bits),
                        .palette = bits <= 8 ? palette(1 << bits) : QList<QRgb>{},
                        .pixels = noise(stride * std::abs(height), quint32(bits * 1000 + width * 10 + height))};
                    QTest::addRow("%d-bit, %d x %d", bits, width, height) << bmp.file();
                }
            }
        }
        // 1021 * 3 = 3063 bytes, padded to 3064: a wider picture whose rows end one byte short of
        // a 4-byte boundary.
        QTest::newRow("24-bit, 1021 x 67") << Bmp{.width = 1021, .height = 67, .pixels = noise(3064 * 67, 6)}.file();
    }

    void plainKindsDecodeAsQtDoes()
    {
        QFETCH(QByteArray, file);
        const QImage expected = readWithQt(file);
        // Settles first that Qt could read the fixture, so that a failure there is not taken for a
        // difference in pixels.
        QVERIFY(!expected.isNull());
        const imagefiles::ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, expected);
    }

    // A band reader parses only the start of a large file and reads the rows by offset: the start
    // with the full size must give what the whole file gives, and the size alone decides truncation.
    void headerParsedFromTheStartAlone_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("24-bit, top-down")
            << Bmp{.width = 300, .height = -90, .pixels = QByteArray(900 * 90, '\x33')}.file();
        // 999 pixels are padded to 1000 bytes a row. The table ends at 54 + 8, and the 8 extra
        // bytes at the front of the pixels are the gap that the offset skips.
        QTest::newRow("8-bit with a gap") << Bmp{.width = 999,
            .height = 80,
            .bitCount = 8,
            .palette = {Red, Green},
            .pixels = QByteArray(8 + 1000 * 80, '\x01'),
            .dataOffset = 54 + 8 + 8}
                                                 .file();
        QTest::newRow("32-bit alpha bit fields") << Bmp{.width = 200,
            .height = 100,
            .bitCount = 32,
            .compression = 6,
            .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
            .pixels = QByteArray(800 * 100, '\x7F')}
                                                        .file();
    }

    void headerParsedFromTheStartAlone()
    {
        QFETCH(QByteArray, file);
        const imagefiles::Bytes whole(reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size()));
        // The file must be longer than the head, or both parses would see the same bytes and the
        // comparison would prove nothing; the slice below would also run past the end.
        QVERIFY(whole.size() > imagefiles::BmpHeadBytes);
        const imagefiles::BmpParse full = imagefiles::parseBmpHeader(whole);
        const imagefiles::BmpParse head
            = imagefiles::parseBmpHeader(whole.first(imagefiles::BmpHeadBytes), whole.size());
        QVERIFY2(full.header && head.header, qPrintable(full.cause.text() + head.cause.text()));
        const imagefiles::BmpHeader &a = *full.header;
        const imagefiles::BmpHeader &b = *head.header;
        QCOMPARE(b.width, a.width);
        QCOMPARE(b.height, a.height);
        QCOMPARE(b.topDown, a.topDown);
        QCOMPARE(b.bitCount, a.bitCount);
        QCOMPARE(b.dataOffset, a.dataOffset);
        QCOMPARE(b.rowStride, a.rowStride);
        QCOMPARE(b.alphaMask, a.alphaMask);
        QCOMPARE(b.paletteSize, a.paletteSize);
        QVERIFY(b.palette == a.palette);
        // These fixtures end exactly with their last padded row, which ties offset and stride to
        // the real size. The 24-bit one gives 54 + 900 * 90 = 81054.
        QCOMPARE(a.dataOffset + a.rowStride * quint64(a.height), quint64(whole.size()));
        // The bytes passed are the same as before and only the stated size is one row smaller, so
        // the refusal can come from the size alone.
        const imagefiles::BmpParse cut
            = imagefiles::parseBmpHeader(whole.first(imagefiles::BmpHeadBytes), whole.size() - a.rowStride);
        QVERIFY(!cut.header);
        QCOMPARE(cut.cause.id(), Cause::Truncated);
    }

    // Files that leave pixels to the decoder (short tables, skips) give the same picture whatever
    // the heap held before: glibc fills fresh blocks with the perturb byte.
    void pixelsDoNotDependOnTheHeap_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("1-bit, no room for the table")
            << Bmp{.width = 9, .height = 3, .bitCount = 1, .pixels = QByteArray(12, '\x5A'), .dataOffset = 54}.file();
        // Only 2 colours precede the pixels, so indexes 2, 200, 255 and 9 point at entries the
        // file never set.
        QTest::newRow("OS/2 1.x with 2 of 256 colours") << Bmp{.headerSize = 12,
            .width = 4,
            .height = 2,
            .bitCount = 8,
            .palette = {Red, Green},
            .pixels = bytes({0, 1, 2, 200, 255, 1, 0, 9})}
                                                               .file();
        // Two pixels, a delta of 2 right and 1 up, one pixel, then the end: 3 of the 24 pixels are
        // painted and the other 21 are left to the decoder.
        QTest::newRow("RLE8 with skips and an early end") << Bmp{.width = 6,
            .height = 4,
            .bitCount = 8,
            .compression = 1,
            .palette = {Red, Green},
            .pixels = bytes({2, 1, 0, 2, 2, 1, 1, 1, 0, 1})}
                                                                 .file();
    }

    void pixelsDoNotDependOnTheHeap()
    {
        QFETCH(QByteArray, file);
        QList<QImage> seen;
        // The two patterns are complements in every bit, so a byte that is never written differs
        // between the two reads.
        for (const int perturb : {0x55, 0xAA}) {
            mallopt(M_PERTURB, perturb);
            const imagefiles::ReadResult result = read(file);
            // The setting holds for the whole process and is switched off before the check,
            // because QVERIFY2 returns from the slot on failure and would leave it on for later
            // tests.
            mallopt(M_PERTURB, 0);
            QVERIFY2(result, qPrintable(result.cause.text()));
            seen << result.image;
        }
        COMPARE_IMAGES(seen[0], seen[1]);
    }
};

// A main without a GUI application is enough, since QImage and QImageReader need no window system.
QTEST_GUILESS_MAIN(TestBmp)
#include "tst_bmp.moc"
