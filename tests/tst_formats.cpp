// The formats read beside BMP, PNG, JPEG and TIFF (tst_tiff): TGA and PNM/PAM through our own
// decoders, each kind against pixels worked out by hand; GIF, ICO/CUR, PNM, XBM and XPM each
// refused as truncated when cut short (GIF and ICO/CUR in full in tst_gif_ico); formats off our
// list refused whatever Qt could read; no library chatter on standard error.

#include "imagefiles/core/causes.h"
#include "imagefiles/core/sizelimits.h"
#include "imagefiles/imagefile.h"
#include "picturebudget.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <initializer_list>

using namespace picunite::imagefiles;

namespace {

// Values are ints so that bytes from 0x80 up can be written plainly. Each is cut to its low 8
// bits, so a negative char passed back in, such as char(0xFF), which is -1 where char is signed,
// still gives the byte 0xFF.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int v : values)
        bytes += char(v);
    return bytes;
}

// The 18-byte TGA header.
QByteArray tgaHeader(int type, int width, int height, int bits, int descriptor, int mapType = 0, int mapFirst = 0,
    int mapLength = 0, int mapBits = 0, int idLength = 0)
{
    // Bytes 8 to 11, the picture's x and y origin, are not set below and stay 0.
    QByteArray h(18, '\0');
    h[0] = char(idLength);
    h[1] = char(mapType);
    h[2] = char(type);
    // Two-byte fields go low byte first: a first map index of 0x0100 is stored as 00 01.
    h[3] = char(mapFirst & 0xFF);
    h[4] = char(mapFirst >> 8);
    h[5] = char(mapLength & 0xFF);
    h[6] = char(mapLength >> 8);
    h[7] = char(mapBits);
    h[12] = char(width & 0xFF);
    h[13] = char(width >> 8);
    h[14] = char(height & 0xFF);
    h[15] = char(height >> 8);
    h[16] = char(bits);
    // The low four bits count the attribute bits, 0x10 means right to left, 0x20 means top row
    // first and 0x40 and 0x80 select interleaving. So 0x28 is a top-left origin with 8 attribute
    // bits.
    h[17] = char(descriptor);
    return h;
}

// Colours as a TGA stores them: B, G, R (and A) bytes.
QByteArray bgr(std::initializer_list<QRgb> colours)
{
    // The alpha of each colour is dropped, so the opaque constants below can be used for 24-bit
    // pixels and map entries alike.
    QByteArray bytes;
    for (const QRgb c : colours)
        bytes += bytesOf({char(qBlue(c)), char(qGreen(c)), char(qRed(c))});
    return bytes;
}

// As bgr, with alpha as the fourth byte: 0x80102030 becomes 30 20 10 80.
QByteArray bgra(std::initializer_list<QRgb> colours)
{
    QByteArray bytes;
    for (const QRgb c : colours)
        bytes += bytesOf({char(qBlue(c)), char(qGreen(c)), char(qRed(c)), char(qAlpha(c))});
    return bytes;
}

// 16-bit words, low byte first: 0x0102 becomes 02 01. TGA pixels, map entries and indices use it,
// and so do the GIF sizes.
QByteArray le16s(std::initializer_list<int> words)
{
    QByteArray bytes;
    for (const int w : words)
        bytes += bytesOf({char(w & 0xFF), char((w >> 8) & 0xFF)});
    return bytes;
}

// A 2.0 footer behind an extension area of the given attributes type; `before` is the size of
// everything in front of it.
QByteArray tgaFooter(qsizetype before, int attributes)
{
    // The extension area is 495 bytes long and begins with its own length, stored as EF 01. Its
    // last byte, at 494, is the attributes type that says what the alpha means.
    QByteArray extension(495, '\0');
    extension[0] = char(495 & 0xFF);
    extension[1] = char(495 >> 8);
    extension[494] = char(attributes);
    // Two 4-byte offsets, low byte first. The first points at the extension area, which starts
    // right where the preceding data ends; the second, for the developer directory, stays 0.
    QByteArray offset(8, '\0');
    for (int i = 0; i < 4; ++i)
        offset[i] = char((quint32(before) >> (8 * i)) & 0xFF);
    // The length is given because the closing zero byte is part of the 18-byte signature and would
    // otherwise be left off.
    return extension + offset + QByteArray("TRUEVISION-XFILE.\0", 18);
}

// Hands over the size of the TGA itself as the offset, so the extension area must follow it
// directly, with nothing put between them.
QByteArray withFooter(const QByteArray &tga, int attributes)
{
    return tga + tgaFooter(tga.size(), attributes);
}

// An image from its pixels listed top row first, as straight ARGB.
QImage picture(int width, int height, std::initializer_list<QRgb> pixels)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // The list must hold at least width * height colours, as the loop reads one for each pixel
    // without looking for the end.
    auto it = pixels.begin();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, *it++);
    return image;
}

// The reader gets a view of the caller's bytes, not a copy. The name matters only for what has to
// be told by its extension; the tests that pass an empty one rely on the contents alone.
ReadResult readBytes(const QByteArray &bytes, const QString &name)
{
    return readImage({reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())}, name);
}

// A failed write is only a warning here and gives back whatever reached the buffer, so the test
// that uses the bytes is what fails.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        qWarning("cannot write %s: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

// An asymmetric 5 x 4 picture in eight colours (so every indexed writer keeps it exact).
QImage sample(bool withAlpha = false)
{
    static const QRgb colours[]
        = {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF, 0xFFFFFFFF};
    QImage image(5, 4, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // The index moves by 3 per column and 5 per row, with one extra step in the top right corner:
    // row 0 takes colours 0, 3, 6, 1, 5 and row 1 takes 5, 0, 3, 6, 1. A flipped or shifted
    // picture therefore doesn't compare equal.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixel(x, y, colours[(x * 3 + y * 5 + (x == 4 && y == 0)) % 8]);
    // One fully transparent pixel among opaque ones, which even a format with just a transparent
    // colour, such as XPM, can hold.
    if (withAlpha)
        image.setPixel(1, 2, 0x00000000);
    return image;
}

// A GIF with one frame, its codes written with a clear code before the table can grow, so the code
// width stays 3 bits; `palette` has four entries.
QByteArray gif(int width, int height, const QList<QRgb> &palette, const QList<int> &indices)
{
    QByteArray bytes("GIF89a", 6);
    bytes += le16s({width, height});
    // The high bit of 0x81 announces a global table and its low three bits, 1, give 2^(1+1) = 4
    // entries. The two zeros are the background index and the aspect ratio.
    bytes += bytesOf({char(0x81), 0, 0}); // global table of 4 entries
    for (const QRgb c : palette)
        bytes += bytesOf({char(qRed(c)), char(qGreen(c)), char(qBlue(c))});
    // The flags byte is 0, so no palette entry is transparent. These 8 bytes count in the offsets
    // that the truncated and librariesQuiet rows add up.
    bytes += QByteArray("\x21\xF9\x04\x00\x00\x00\x00\x00", 8); // graphic control extension
    bytes += '\x2C';
    bytes += le16s({0, 0, width, height});
    bytes += '\0';
    // Size 2 makes 0 to 3 the colour indices, 4 the clear code and 5 the end code, and the first
    // codes 3 bits wide.
    bytes += '\x02'; // minimum code size
    QByteArray codes;
    quint32 accumulator = 0;
    int filled = 0;
    // Packs 3-bit codes from the lowest bit up. Clear, 0, 1 gives 4 + (0 << 3) + (1 << 6) = 0x44
    // for the first byte, and the top bit of the third code carries over into the next.
    auto put = [&](int code) {
        accumulator |= quint32(code) << filled;
        filled += 3;
        while (filled >= 8) {
            codes += char(accumulator & 0xFF);
            accumulator >>= 8;
            filled -= 8;
        }
    };
    for (int i = 0; i < indices.size(); ++i) {
        // After a clear the first code adds no table entry and the second adds entry 6. Clearing
        // again after two indices keeps the table short of the point where codes become 4 bits
        // wide.
        if (i % 2 == 0)
            put(4);
        put(indices[i]);
    }
    // The end code closes the stream. Bits still waiting are then written as a last byte padded
    // with zeros, or the end code could be lost.
    put(5);
    if (filled > 0)
        codes += char(accumulator & 0xFF);
    // The codes are split into blocks of at most 255 bytes, as a single byte holds each block's
    // length. Eight indices need 13 codes, 39 bits, and so one block of 5 bytes.
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        bytes += char(block.size());
        bytes += block;
    }
    // An empty block ends the codes and 0x3B ends the file. The cuts in truncated_data count on
    // these being the last two bytes.
    bytes += '\0';
    bytes += '\x3B';
    return bytes;
}

// The probe is a separate program, so what the libraries print can be captured apart from this
// test's own output. Its directory is fixed when the test is built.
QString probePath()
{
    return QDir(QStringLiteral(PICUNITE_BIN_DIR)).filePath(QStringLiteral("picunite-decodeprobe"));
}

} // namespace

// Qt Test runs each private slot, once for every row that the slot of the same name ending in
// _data adds. A new test has to be declared here to run at all, and its column names have to match
// the names it fetches.
class TestFormats : public QObject
{
    Q_OBJECT

private slots:
    void tgaKinds_data();
    void tgaKinds();
    void tgaRefused_data();
    void tgaRefused();
    void tgaByNameOnly_data();
    void tgaByNameOnly();
    void truncated_data();
    void truncated();
    void intactFiles_data();
    void intactFiles();
    void pnmRefused_data();
    void pnmRefused();
    void offTheList_data();
    void offTheList();
    void shortRows_data();
    void shortRows();
    void librariesQuiet_data();
    void librariesQuiet();
};

// Colours of the 3 x 2 and 4 x 3 fixtures.
constexpr QRgb A = 0xFF102030, B = 0xFF405060, C = 0xFF708090, D = 0xFFA0B0C0, E = 0xFFD0E0F0, F = 0xFF010203;

void TestFormats::tgaKinds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");

    // Every origin: the file lists the same picture's pixels in its own order.
    const QImage abcdef = picture(3, 2, {A, B, C, D, E, F});
    // With descriptor 0 the file starts at the bottom row, so D, E, F come first though they are
    // the lower row of the picture.
    QTest::newRow("24-bit, bottom-left (default)") << tgaHeader(2, 3, 2, 24, 0x00) + bgr({D, E, F, A, B, C}) << abcdef;
    QTest::newRow("24-bit, top-left") << tgaHeader(2, 3, 2, 24, 0x20) + bgr({A, B, C, D, E, F}) << abcdef;
    // 0x10 turns each row around while the bottom row still comes first, so the whole list is
    // reversed.
    QTest::newRow("24-bit, bottom-right") << tgaHeader(2, 3, 2, 24, 0x10) + bgr({F, E, D, C, B, A}) << abcdef;
    QTest::newRow("24-bit, top-right") << tgaHeader(2, 3, 2, 24, 0x30) + bgr({C, B, A, F, E, D}) << abcdef;
    // Four ID bytes and two 2-byte map entries stand before the pixels. The picture doesn't use
    // the map, but a reader that failed to step over all 8 bytes would take them for colours.
    QTest::newRow("24-bit with an image ID and a skipped 15-bit map") << tgaHeader(2, 3, 2, 24, 0x20, 1, 0, 2, 15, 4)
            + QByteArray("ID\0\0", 4) + le16s({0x7FFF, 0})
            + bgr({A, B, C, D, E, F}) << abcdef;

    // The last pixel has alpha 0 but keeps its colour: straight alpha must not blank the channels
    // of a transparent pixel.
    const QImage translucent = picture(3, 1, {0x80102030, 0xFF405060, 0x00708090});
    const QByteArray rgba = bgra({0x80102030, 0xFF405060, 0x00708090});
    QTest::newRow("32-bit, 8 attribute bits: straight alpha") << tgaHeader(2, 3, 1, 32, 0x28) + rgba << translucent;
    // The fourth byte is alpha whatever the descriptor's count of attribute bits says, unless
    // every one is 0: then the writer left it unused and the picture is opaque.
    QTest::newRow("32-bit, no attribute bits: the fourth byte is alpha")
        << tgaHeader(2, 3, 1, 32, 0x20) + rgba << translucent;
    // 0x00 is a raw packet of one pixel and 0x81 a run of two. One alpha is not 0, so the zeros of
    // the others count as real transparency.
    QTest::newRow("run-length 32-bit, no attribute bits: the fourth byte is alpha")
        << tgaHeader(10, 3, 1, 32, 0x20) + '\x00' + bgra({0x80102030}) + '\x81' + bgra({0x00708090})
        << picture(3, 1, {0x80102030, 0x00708090, 0x00708090});
    // Same kind of file as the straight alpha row, but no pixel has any alpha, so the colours come
    // out opaque even with 8 attribute bits declared.
    QTest::newRow("32-bit, every alpha byte 0: opaque")
        << tgaHeader(2, 3, 1, 32, 0x28) + bgra({0x00102030, 0x00405060, 0x00708090}) << picture(3, 1, {A, B, C});
    // The rule for an all-zero fourth byte also wins over an extension area that declares the
    // alpha useful. 0x82 is a run of three.
    QTest::newRow("2.0, straight alpha (type 3), every alpha byte 0: opaque")
        << withFooter(tgaHeader(10, 3, 1, 32, 0x28) + '\x82' + bgra({0x00102030}), 3) << picture(3, 1, {A, A, A});
    // Here the alpha sits in the map entries and not in the pixels. Indices 2, 0, 1 also show that
    // the entries are looked up and not just copied in order.
    QTest::newRow("colour-mapped, 32-bit entries, no attribute bits: alpha") << tgaHeader(1, 3, 1, 8, 0x20, 1, 0, 3, 32)
            + rgba + QByteArray("\x02\x00\x01", 3) << picture(3, 1, {0x00708090, 0x80102030, 0xFF405060});
    QTest::newRow("2.0, extension says straight alpha (type 3)")
        << withFooter(tgaHeader(2, 3, 1, 32, 0x20) + rgba, 3) << translucent;
    // The extension area overrules the descriptor: 8 attribute bits are declared, yet types 0 and
    // 2 both give opaque pixels, even where the fourth byte is 0.
    QTest::newRow("2.0, extension says no alpha (type 0)")
        << withFooter(tgaHeader(2, 3, 1, 32, 0x28) + rgba, 0) << picture(3, 1, {A, B, C});
    QTest::newRow("2.0, extension says alpha to ignore (type 2)")
        << withFooter(tgaHeader(2, 3, 1, 32, 0x28) + rgba, 2) << picture(3, 1, {A, B, C});
    // c * 255 / a rounded: 0x40 at alpha 0x80 is 128; a channel above its alpha clamps to 255.
    QTest::newRow("2.0, premultiplied alpha (type 4) made straight")
        << withFooter(tgaHeader(2, 4, 1, 32, 0x28) + bgra({0x80402010, 0xFFFF0000, 0x00000000, 0x80900000}), 4)
        << picture(4, 1, {0x80804020, 0xFFFF0000, 0x00000000, 0x80FF0000});
    // Both offsets in this footer are 0, which means there is no extension area; a reader mustn't
    // look for one at the start of the file.
    QTest::newRow("2.0 footer without an extension area") << tgaHeader(2, 3, 2, 24, 0x20) + bgr({A, B, C, D, E, F})
            + QByteArray(8, '\0')
            + QByteArray("TRUEVISION-XFILE.\0", 18) << abcdef;

    // 5-bit channels: round(v * 255 / 31); 16 gives 132, 1 gives 8, 10 gives 82, 26 gives 214.
    const QByteArray words
        = le16s({0x8000 | 31 << 10 | 16 << 5 | 1, 0 << 10 | 31 << 5 | 10, 0x8000 | 5 << 10 | 26 << 5 | 31});
    // Descriptor 0x21 declares one attribute bit. The second word has its top bit clear, so it
    // becomes transparent and keeps its colour, 0x0000FF52.
    QTest::newRow("16-bit, attribute bit as alpha")
        << tgaHeader(2, 3, 1, 16, 0x21) + words << picture(3, 1, {0xFFFF8408, 0x0000FF52, 0xFF29D6FF});
    // Unlike the fourth byte of a 32-bit pixel, the top bit counts only when the descriptor
    // declares it: the same words are now opaque.
    QTest::newRow("16-bit, no attribute bits: opaque")
        << tgaHeader(2, 3, 1, 16, 0x20) + words << picture(3, 1, {0xFFFF8408, 0xFF00FF52, 0xFF29D6FF});
    QTest::newRow("15-bit: top bit ignored")
        << tgaHeader(2, 3, 1, 15, 0x21) + words << picture(3, 1, {0xFFFF8408, 0xFF00FF52, 0xFF29D6FF});

    QTest::newRow("grey, 8-bit") << tgaHeader(3, 3, 1, 8, 0x20) + QByteArray("\x00\x80\xFF", 3)
                                 << picture(3, 1, {0xFF000000, 0xFF808080, 0xFFFFFFFF});
    // Each pixel is a grey byte followed by an alpha byte, so 80 40 becomes 0x40808080.
    QTest::newRow("grey with alpha, 16-bit")
        << tgaHeader(3, 2, 1, 16, 0x28) + QByteArray("\x80\x40\x10\xFF", 4) << picture(2, 1, {0x40808080, 0xFF101010});

    // The map starts at index 2: indices 1 (before it) and 5 (after it) are black.
    const QByteArray map24 = bgr({0xFF112233, 0xFF445566, 0xFF778899});
    QTest::newRow("colour-mapped, 24-bit entries from index 2")
        << tgaHeader(1, 3, 2, 8, 0x20, 1, 2, 3, 24) + map24 + QByteArray("\x02\x03\x04\x01\x05\x03", 6)
        << picture(3, 2, {0xFF112233, 0xFF445566, 0xFF778899, 0xFF000000, 0xFF000000, 0xFF445566});
    // The two rows of indices are swapped compared with the row above, giving the same picture
    // from a bottom-left origin.
    QTest::newRow("colour-mapped, bottom-up")
        << tgaHeader(1, 3, 2, 8, 0x00, 1, 2, 3, 24) + map24 + QByteArray("\x01\x05\x03\x02\x03\x04", 6)
        << picture(3, 2, {0xFF112233, 0xFF445566, 0xFF778899, 0xFF000000, 0xFF000000, 0xFF445566});
    QTest::newRow("colour-mapped, 16-bit entries with alpha") << tgaHeader(1, 3, 1, 8, 0x21, 1, 0, 3, 16) + words
            + QByteArray("\x02\x01\x00", 3) << picture(3, 1, {0xFF29D6FF, 0x0000FF52, 0xFFFF8408});
    // The second entry has its top bit clear and still comes out opaque, as 15-bit entries have no
    // alpha.
    QTest::newRow("colour-mapped, 15-bit entries") << tgaHeader(1, 2, 1, 8, 0x20, 1, 0, 3, 15) + words
            + QByteArray("\x01\x00", 2) << picture(2, 1, {0xFF00FF52, 0xFFFF8408});
    QTest::newRow("colour-mapped, 32-bit entries with alpha") << tgaHeader(1, 3, 1, 8, 0x28, 1, 0, 3, 32) + rgba
            + QByteArray("\x02\x00\x01", 3) << picture(3, 1, {0x00708090, 0x80102030, 0xFF405060});
    // The map starts at 0x0100, so 0x0102 is its third entry and 0x0100 its first. Index 3 lies
    // before the map and is black. Both bytes of an index are needed to tell these apart.
    QTest::newRow("colour-mapped, 16-bit indices") << tgaHeader(1, 3, 1, 16, 0x20, 1, 0x0100, 3, 24) + map24
            + le16s({0x0102, 0x0100, 0x0003}) << picture(3, 1, {0xFF778899, 0xFF112233, 0xFF000000});

    // Run-length, 4 x 3: a run of 6 from row 0 into row 1, a raw packet of 3 from row 1 into row 2,
    // a run of 3 to the end.
    const QByteArray packets = QByteArray("\x85") + bgr({A}) + '\x02' + bgr({B, C, D}) + '\x82' + bgr({E});
    QTest::newRow("run-length 24-bit, packets across rows, top-down")
        << tgaHeader(10, 4, 3, 24, 0x20) + packets << picture(4, 3, {A, A, A, A, A, A, B, C, D, E, E, E});
    // In file order the rows are AAAA, AABC and DEEE. Bottom-up puts the last of them on top, so
    // packets must be unpacked in file order and placed afterwards by origin.
    QTest::newRow("run-length 24-bit, packets across rows, bottom-up")
        << tgaHeader(10, 4, 3, 24, 0x00) + packets << picture(4, 3, {D, E, E, E, A, A, B, C, A, A, A, A});
    // The rows keep their order and each one is mirrored: AABC becomes CBAA and DEEE becomes EEED.
    QTest::newRow("run-length 24-bit, packets across rows, right-to-left")
        << tgaHeader(10, 4, 3, 24, 0x30) + packets << picture(4, 3, {A, A, A, A, C, B, A, A, E, E, E, D});
    // 0xFF is a run of 128 pixels for a picture of 4.
    QTest::newRow("run-length, a run past the last pixel is clipped")
        << tgaHeader(10, 2, 2, 24, 0x20) + '\xFF' + bgr({A}) << picture(2, 2, {A, A, A, A});
    // 0x7F announces 128 raw pixels but just the two that the picture needs are present, so the
    // reader may not ask for the rest of the packet.
    QTest::newRow("run-length, a raw packet past the last pixel is clipped")
        << tgaHeader(10, 2, 1, 24, 0x20) + '\x7F' + bgr({A, B}) << picture(2, 1, {A, B});
    // 0x83 repeats index 3 four times, over the end of the first row, and 0x01 brings the two raw
    // indices 2 and 4. Packets here hold indices, which then go through the map.
    QTest::newRow("run-length colour-mapped")
        << tgaHeader(9, 3, 2, 8, 0x20, 1, 2, 3, 24) + map24 + QByteArray("\x83\x03\x01\x02\x04", 5)
        << picture(3, 2, {0xFF445566, 0xFF445566, 0xFF445566, 0xFF445566, 0xFF112233, 0xFF778899});
    QTest::newRow("run-length grey") << tgaHeader(11, 3, 1, 8, 0x20) + QByteArray("\x81\x40\x00\xF0", 4)
                                     << picture(3, 1, {0xFF404040, 0xFF404040, 0xFFF0F0F0});
    // The raw packet carries the word with its top bit clear, so alpha has to work inside packets
    // as it does for plain pixels.
    QTest::newRow("run-length 16-bit with alpha") << tgaHeader(10, 3, 1, 16, 0x21) + '\x81' + words.left(2) + '\x00'
            + words.mid(2, 2) << picture(3, 1, {0xFFFF8408, 0xFFFF8408, 0x0000FF52});
    QTest::newRow("run-length 32-bit, premultiplied")
        << withFooter(tgaHeader(10, 2, 1, 32, 0x28) + '\x81' + bgra({0x80402010}), 4)
        << picture(2, 1, {0x80804020, 0x80804020});
}

void TestFormats::tgaKinds()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const ReadResult read = readBytes(file, QStringLiteral("picture.tga"));
    QVERIFY2(read, qPrintable(read.cause.text()));
    // The pixel format is part of what is tested: a picture without any transparency must come as
    // RGB32, any other as ARGB32. Which one applies is worked out from the expected pixels.
    bool opaque = true;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            opaque = opaque && qAlpha(expected.pixel(x, y)) == 255;
    QCOMPARE(read.image.format(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    COMPARE_IMAGES(read.image, expected);
}

void TestFormats::tgaRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Cause>("cause");

    const QByteArray raw = tgaHeader(2, 3, 2, 24, 0x20) + bgr({A, B, C, D, E, F});
    // 36 bytes in all: the 18-byte header, then packets of 4, 10 and 4 bytes. The cuts below are
    // counted from these sizes.
    const QByteArray packets
        = tgaHeader(10, 4, 3, 24, 0x20) + '\x85' + bgr({A}) + '\x02' + bgr({B, C, D}) + '\x82' + bgr({E});
    const Cause truncated = causes::truncated();
    QTest::newRow("header cut") << raw.left(12) << truncated;
    QTest::newRow("raw pixels cut") << raw.chopped(1) << truncated;
    QTest::newRow("run-length pixel cut") << packets.chopped(1) << truncated;
    // Keeps the first run, the raw packet's count byte and 5 of its 9 colour bytes.
    QTest::newRow("run-length raw packet cut") << packets.left(18 + 4 + 1 + 5) << truncated;
    // The cut falls exactly between two packets, so no packet is incomplete; only the pixel count,
    // 6 of 12, shows the loss.
    QTest::newRow("run-length stream ends after a packet") << packets.left(18 + 4) << truncated;
    // A footer stands after the pixels; pixels that run into it were cut off.
    QTest::newRow("2.0 pixels run into the footer")
        << raw.chopped(4) + QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.\0", 18) << truncated;
    QTest::newRow("2.0 run-length packets run into the footer")
        << packets.chopped(2) + QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.\0", 18) << truncated;
    QTest::newRow("image ID cut") << tgaHeader(2, 1, 1, 24, 0, 0, 0, 0, 0, 200) + bgr({A}) << truncated;
    // 256 entries of 3 bytes need 768 bytes and 6 are there.
    QTest::newRow("colour map cut") << tgaHeader(1, 1, 1, 8, 0, 1, 0, 256, 24) + bgr({A, B}) << truncated;
    // Refused from the sizes alone, before a 1 GiB picture is allocated.
    QTest::newRow("large raw claim, tiny file") << tgaHeader(2, 16384, 16384, 32, 0) + bgra({A}) << truncated;
    // A packet covers at most 128 pixels, so this picture needs at least 16384 * 16384 / 128 =
    // 2097152 packets. The file has one, which is enough to refuse it before unpacking.
    QTest::newRow("large run-length claim, tiny file")
        << tgaHeader(10, 16384, 16384, 32, 0) + '\xFF' + bgra({A}) << truncated;
    // No pixels follow the header, so the size limit has to be tested before the file's length, or
    // the cause would be truncation.
    QTest::newRow("over the window's limits") << tgaHeader(2, 20000, 1, 24, 0) << sizeRefusal(20000, 1, WindowLimits);

    // Kinds that the format knows but the reader doesn't decode. The type 0 row has nothing after
    // its header, so the type is judged before any missing data.
    const Cause unsupported = causes::unsupportedVariant();
    QTest::newRow("Huffman-coded (type 32)") << tgaHeader(32, 1, 1, 8, 0) + QByteArray(1, '\0') << unsupported;
    QTest::newRow("no image data (type 0)") << tgaHeader(0, 1, 1, 8, 0) << unsupported;
    // The pixels are complete, so the descriptor's interleaving bit is the sole reason for the
    // refusal.
    QTest::newRow("interleaved rows") << tgaHeader(2, 3, 2, 24, 0x40) + bgr({A, B, C, D, E, F}) << unsupported;
    QTest::newRow("true-colour of 8 bits") << tgaHeader(2, 1, 1, 8, 0) + QByteArray(1, '\0') << unsupported;
    QTest::newRow("colour-mapped 24-bit indices")
        << tgaHeader(1, 1, 1, 24, 0, 1, 0, 1, 24) + bgr({A, B}) << unsupported;
    QTest::newRow("colour map of 8-bit entries")
        << tgaHeader(1, 1, 1, 8, 0, 1, 0, 1, 8) + QByteArray(2, '\0') << unsupported;

    // A number that is no known type means the file isn't taken for a TGA at all, whatever its
    // name; known types with impossible values, as in the last two rows, are damaged.
    QTest::newRow("unknown image type") << tgaHeader(77, 1, 1, 24, 0) + bgr({A}) << causes::unrecognised();
    QTest::newRow("unknown colour map type") << tgaHeader(2, 1, 1, 24, 0, 5) + bgr({A}) << causes::unrecognised();
    QTest::newRow("zero width") << tgaHeader(2, 0, 1, 24, 0) + bgr({A}) << causes::damaged();
    QTest::newRow("colour-mapped without a map") << tgaHeader(1, 1, 1, 8, 0) + QByteArray(1, '\0') << causes::damaged();
}

void TestFormats::tgaRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(Cause, cause);
    // Every fixture's picture is tiny: a reader that allocated a large claim's picture before
    // refusing it would report a lack of memory instead.
    const picunite::test::PictureBudget budget(1 << 20);
    const ReadResult read = readBytes(file, QStringLiteral("picture.tga"));
    QVERIFY(!read);
    // Only the ids are compared, so the sizes or wording that a cause may carry are not checked.
    QCOMPARE(read.cause.id(), cause.id());
}

void TestFormats::tgaByNameOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("read");
    QTest::newRow("x.tga") << QStringLiteral("x.tga") << true;
    // The extension is matched whatever its case, and only on the file name: the .bmp of the
    // directory doesn't count. In x.tga.png the last extension decides.
    QTest::newRow("X.TGA") << QStringLiteral("dir.bmp/X.TGA") << true;
    QTest::newRow("x.bmp") << QStringLiteral("x.bmp") << false;
    QTest::newRow("no name") << QString() << false;
    QTest::newRow("x.tga.png") << QStringLiteral("x.tga.png") << false;
}

void TestFormats::tgaByNameOnly()
{
    QFETCH(QString, name);
    QFETCH(bool, read);
    // Also a valid CUR directory (00 00 02 00 01 00): the name still makes it a TGA.
    const QByteArray file = tgaHeader(2, 1, 1, 24, 0, 0, 0x100, 0, 0) + bgr({A});
    const ReadResult result = readBytes(file, name);
    // For other names it is enough that the read fails; the cause is left open.
    QCOMPARE(bool(result), read);
    if (read)
        COMPARE_IMAGES(result.image, picture(1, 1, {A}));
}

void TestFormats::truncated_data()
{
    QTest::addColumn<QByteArray>("file");
    // The number of bytes kept from the front of the file.
    QTest::addColumn<qsizetype>("keep");

    // The offsets below follow the layout that gif() writes: 13 bytes of header and screen, 12 of
    // colour table, 8 of extension and 10 of image descriptor, then the code size and the blocks.
    const QByteArray gif4 = gif(4, 2, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {0, 1, 2, 3, 3, 2, 1, 0});
    QTest::newRow("gif: logical screen") << gif4 << qsizetype(10);
    QTest::newRow("gif: colour table") << gif4 << qsizetype(16);
    QTest::newRow("gif: extension") << gif4 << qsizetype(13 + 12 + 4);
    QTest::newRow("gif: image descriptor") << gif4 << qsizetype(13 + 12 + 8 + 5);
    // 43 bytes end exactly after the descriptor, so the code size is the first byte missing.
    QTest::newRow("gif: code size") << gif4 << qsizetype(13 + 12 + 8 + 10);
    QTest::newRow("gif: inside the codes") << gif4 << gif4.size() - 5;
    // All codes are present, up to the end code, but the empty block that closes them is gone.
    // Losing only the trailer after it is accepted, as intactFiles shows.
    QTest::newRow("gif: block terminator") << gif4 << gif4.size() - 2;

    const QImage image = sample();
    for (const char *format : {"ico", "ppm", "pgm", "pbm", "xbm", "xpm"}) {
        const QByteArray bytes
            = encoded(qstrcmp(format, "ico") == 0 ? image.convertToFormat(QImage::Format_ARGB32) : image, format);
        // The text formats' signatures lie beyond the first 8 bytes.
        const bool text = qstrcmp(format, "xbm") == 0 || qstrcmp(format, "xpm") == 0;
        // Qt writes a 32-bit icon, whose alpha makes its AND mask (16 bytes here) unneeded: it is cut in
        // its pixels.
        const qsizetype tail = qstrcmp(format, "ico") == 0 ? 16 + 8 : 8;
        for (const qsizetype keep : {text ? bytes.size() / 3 : qsizetype(8), bytes.size() / 2, bytes.size() - tail})
            QTest::addRow("%s: %lld of %lld bytes", format, qlonglong(keep), qlonglong(bytes.size())) << bytes << keep;
    }
    const QByteArray ppm = encoded(image, "ppm");
    QTest::newRow("ppm: last byte") << ppm << ppm.size() - 1;
    QTest::newRow("ppm, plain: last sample") << QByteArray("P3\n2 1\n255\n1 2 3 4 5 6\n") << qsizetype(19);
    // 17 bytes keep five of the six digits and the space behind the fifth.
    QTest::newRow("pbm, plain: last sample") << QByteArray("P1\n3 2\n0 1 0\n1 1 0\n") << qsizetype(17);
    // The header takes 13 bytes and each sample 2, so 16 bytes leave the second sample with its
    // high byte alone.
    QTest::newRow("pgm, 16-bit: last byte") << QByteArray("P5 2 1 65535\n\x01\x02\x03\x04", 17) << qsizetype(16);
    const QByteArray pam("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\1\2\3");
    QTest::newRow("pam: last byte") << pam << pam.size() - 1;
    const QByteArray ico = encoded(image, "ico");
    // Removes the 16 bytes of mask and a single byte of the pixels before it.
    QTest::newRow("ico: last byte of its pixels") << ico << ico.size() - 16 - 1;
}

void TestFormats::truncated()
{
    QFETCH(QByteArray, file);
    QFETCH(qsizetype, keep);
    // Loading the whole file first proves that the cut, and not some fault of the fixture, causes
    // the refusal that follows.
    QVERIFY2(readBytes(file, {}), "the whole file must load");
    const ReadResult read = readBytes(file.left(keep), {});
    QVERIFY(!read);
    QCOMPARE(read.cause.id(), Cause::Truncated);
}

void TestFormats::intactFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");

    const QImage image = sample();
    for (const char *format : {"ppm", "xpm"})
        QTest::newRow(format) << encoded(image, format) << image;
    const QImage alpha = sample(true);
    QTest::newRow("ico with alpha") << encoded(alpha, "ico") << alpha;
    QTest::newRow("xpm with a transparent colour") << encoded(alpha, "xpm") << alpha;

    // The counterpart of the cuts in truncated_data: once the codes are closed by their empty
    // block, the missing 0x3B loses no pixels and the file loads.
    QTest::newRow("gif, trailer missing")
        << gif(2, 2, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {3, 2, 1, 0}).chopped(1)
        << picture(2, 2, {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF000000});
    QTest::newRow("gif") << gif(4, 2, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {0, 1, 2, 3, 3, 2, 1, 0})
                         << picture(4, 2,
                                {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000,
                                    0xFF000000});
    // Sample values scale to the full range: round(v * 255 / maxval).
    QTest::newRow("pgm, maxval 15") << QByteArray("P5 3 1 15\n\x00\x07\x0F", 13)
                                    << picture(3, 1, {0xFF000000, 0xFF777777, 0xFFFFFFFF});
    QTest::newRow("ppm, plain, maxval 1000")
        << QByteArray("P3\n1 1\n1000\n0 500 1000\n") << picture(1, 1, {0xFF0080FF});
    // The two middle values lie on either side of the rounding point: 0x0080 gives 128 * 255 /
    // 65535 = 0.498, so 0, and 0x0081 gives 0.502, so 1. Taking just the high byte would give 0
    // for both.
    QTest::newRow("pgm, 16-bit") << QByteArray("P5 3 1 65535\n\x00\x80\x00\x81\xFF\xFF", 19)
                                 << picture(3, 1, {0xFF000000, 0xFF010101, 0xFFFFFFFF});
    // In PBM a 1 is black and a 0 white, the reverse of the PAM type BLACKANDWHITE further down.
    QTest::newRow("pbm, plain") << QByteArray("P1\n3 2\n0 1 0\n1 1 0\n")
                                << picture(
                                       3, 2, {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFFFFFFFF});
    // Netpbm's reader takes form feed and vertical tab as whitespace too, the last one before the
    // raster included, and a comment may follow a number directly.
    QTest::newRow("pgm, form feeds, comment after a number")
        << QByteArray("P5\f2#c\n1\v255\f\x0C\x20", 15) << picture(2, 1, {0xFF0C0C0C, 0xFF202020});
    // A comment ends at a carriage return as well as at a line feed.
    QTest::newRow("pbm, comment ended by CR") << QByteArray("P4\r#\r1 \n1 1\x8F\xAD"
                                                            "1",
        14) << picture(1, 1, {0xFFFFFFFF});
    // pbm(5): in the plain form each digit is a pixel, with or without space between them.
    QTest::newRow("pbm, plain, digits run together") << QByteArray(
        "P1\n3 2\n010110\n") << picture(3, 2, {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFFFFFFFF});
    // PAM: every tuple type, samples of 1 to 16 bits scaled by round(v * 255 / maxval).
    QTest::newRow("pam, RGB_ALPHA, maxval 65535, a comment")
        << QByteArray("P7\n# c\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
            + bytesOf({0xFF, 0xFF, 0x00, 0x81, 0x00, 0x80, 0x80, 0x80, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF})
        << picture(2, 1, {0x80FF0100, 0xFF001256});
    // A maxval above 255 means two bytes per sample even though 1000 is far from filling them. In
    // the second pixel 2 gives 0.51, so 1, and 998 gives 254.49, so 254.
    QTest::newRow("pam, RGB, maxval 1000")
        << QByteArray("P7\nWIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 1000\nTUPLTYPE RGB\nENDHDR\n")
            + bytesOf({0, 0, 0x01, 0xF4, 0x03, 0xE8, 0, 2, 0, 1, 0x03, 0xE6})
        << picture(1, 2, {0xFF0080FF, 0xFF0100FE});
    QTest::newRow("pam, GRAYSCALE, maxval 15")
        << QByteArray("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 15\nTUPLTYPE GRAYSCALE\nENDHDR\n") + bytesOf({0, 7, 15})
        << picture(3, 1, {0xFF000000, 0xFF777777, 0xFFFFFFFF});
    // With maxval 3 each step is 85: grey 1 is 0x55 and alpha 2 is 0xAA. The second pixel keeps
    // its white at alpha 0.
    QTest::newRow("pam, GRAYSCALE_ALPHA, maxval 3")
        << QByteArray("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n")
            + bytesOf({1, 2, 3, 0})
        << picture(2, 1, {0xAA555555, 0x00FFFFFF});
    QTest::newRow("pam, BLACKANDWHITE: 0 is black")
        << QByteArray("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") + bytesOf({0, 1})
        << picture(2, 1, {0xFF000000, 0xFFFFFFFF});
    QTest::newRow("pam, BLACKANDWHITE_ALPHA")
        << QByteArray("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n")
            + bytesOf({1, 0, 0, 1})
        << picture(2, 1, {0x00FFFFFF, 0xFF000000});
    QTest::newRow("pam, no TUPLTYPE: depth 4 is RGB and alpha")
        << QByteArray("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n") + bytesOf({0x10, 0x20, 0x30, 0x40})
        << picture(1, 1, {0x40102030});
    // The lowest bit is the leftmost pixel and a set bit is black: 0x05 gives black, white, black
    // and 0x02 the opposite.
    QTest::newRow("xbm") << QByteArray(
        "#define t_width 3\n#define t_height 2\nstatic char t_bits[] = {\n0x05, 0x02 };\n")
                         << picture(3, 2, {0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF});

    // An icon whose image is a PNG goes through our PNG reader.
    const QByteArray png = encoded(alpha, "png");
    // A directory of type 1, an icon, with one entry.
    QByteArray ico("\0\0\1\0\1\0", 6);
    ico += bytesOf({5, 4, 0, 0, 1, 0, 32, 0});
    // The size of the PNG, then its offset: 6 bytes of directory and 16 of entry make 22. Only the
    // low two bytes of the size are written, so the PNG must stay below 64 KiB.
    ico += bytesOf({char(png.size() & 0xFF), char(png.size() >> 8), 0, 0, 22, 0, 0, 0});
    QTest::newRow("ico holding a png") << ico + png << alpha;
}

void TestFormats::intactFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const ReadResult read = readBytes(file, {});
    QVERIFY2(read, qPrintable(read.cause.text()));
    // The fixtures come as RGB32 or ARGB32 and are brought to one format for the comparison;
    // unlike tgaKinds, this test doesn't fix the format of the picture read.
    COMPARE_IMAGES(read.image, expected.convertToFormat(QImage::Format_ARGB32));
}

void TestFormats::pnmRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Cause>("cause");
    QTest::newRow("plain sample above maxval") << QByteArray("P2 2 1 15\n3 16\n") << causes::damaged();
    // The second sample is 0xC9 = 201, one above the maxval of 200, though it fits its byte.
    QTest::newRow("raw sample above maxval") << QByteArray("P6 1 1 200\n\x10\xC9\x00", 14) << causes::damaged();
    // The two bytes make 0x03E9 = 1001, one above the maxval.
    QTest::newRow("16-bit sample above maxval") << QByteArray("P5 1 1 1000\n\x03\xE9", 14) << causes::damaged();
    QTest::newRow("plain sample not a number") << QByteArray("P2 2 1 15\n3 x\n") << causes::damaged();
    // The length is given wherever the data holds a zero byte, as a plain literal would end there
    // and the file would be cut short instead.
    QTest::newRow("maxval 0") << QByteArray("P5 1 1 0\n\0", 10) << causes::badHeader();
    QTest::newRow("maxval above 65535") << QByteArray("P5 1 1 65536\n\0\0", 15) << causes::unsupportedVariant();
    QTest::newRow("width not a number") << QByteArray("P5 x 1 255\n\0", 12) << causes::badHeader();
    QTest::newRow("zero height") << QByteArray("P5 1 0 255\n") << causes::badHeader();
    QTest::newRow("header cut") << QByteArray("P6 4 4") << causes::truncated();
    // The header claims 16000 * 16000 * 3 = 768000000 bytes and 3 follow.
    QTest::newRow("large claim, tiny file") << QByteArray("P6 16000 16000 255\n\0\0\0", 22) << causes::truncated();
    QTest::newRow("over the window's limits") << QByteArray("P5 20000 1 255\n") << sizeRefusal(20000, 1, WindowLimits);

    // The fields have to end in a line feed, as ENDHDR is put straight after them. A raster given
    // as a literal may not hold zero bytes.
    auto pam = [](const char *fields, const QByteArray &raster = {}) {
        return QByteArray("P7\n") + fields + "ENDHDR\n" + raster;
    };
    QTest::newRow("pam: large claim, tiny file")
        << pam("WIDTH 16000\nHEIGHT 16000\nDEPTH 4\nMAXVAL 255\n", "\1\2\3\4") << causes::truncated();
    // Two pixels of three 2-byte samples need 12 bytes and 11 are there.
    QTest::newRow("pam: raster cut") << pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\n", QByteArray(11, '\1'))
                                     << causes::truncated();
    QTest::newRow("pam: no ENDHDR") << QByteArray("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n")
                                    << causes::truncated();
    // The grey value fits; the alpha, 0x65 = 101, is above 100, so alpha samples are checked as
    // well.
    QTest::newRow("pam: sample above maxval")
        << pam("WIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 100\nTUPLTYPE GRAYSCALE_ALPHA\n", "\x10\x65") << causes::damaged();
    // Depth 4 alone would mean RGB and alpha, as intactFiles shows, so the tuple type has to be
    // read and not just the depth.
    QTest::newRow("pam: CMYK") << pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n", "\1\2\3\4")
                               << causes::unsupportedVariant();
    QTest::newRow("pam: depth 5 without a type")
        << pam("WIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\n", "\1\2\3\4\5") << causes::unsupportedVariant();
    // RGB needs three samples per pixel. Type and depth contradict each other, which is a bad
    // header and not an unsupported variant.
    QTest::newRow("pam: RGB of depth 1") << pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE RGB\n", "\1")
                                         << causes::badHeader();
    QTest::newRow("pam: no MAXVAL") << pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\n", "\1") << causes::badHeader();
    QTest::newRow("pam: unknown keyword")
        << pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nGAMMA 2\n", "\1") << causes::badHeader();
    // The whole word must be a number: stopping at the x and taking the 1 would accept this file.
    QTest::newRow("pam: width not a number")
        << pam("WIDTH 1x\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "\1") << causes::badHeader();
}

void TestFormats::pnmRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(Cause, cause);
    const picunite::test::PictureBudget budget(1 << 20); // as in tgaRefused
    const ReadResult read = readBytes(file, {});
    QVERIFY(!read);
    QCOMPARE(read.cause.id(), cause.id());
}

void TestFormats::offTheList_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("name");

    // MNG signature, then an MHDR whose frame is 0x30000025 pixels wide: libmng would try to
    // allocate for it.
    auto mng = [](quint32 width, quint32 height) {
        auto be32 = [](quint32 v) {
            return bytesOf({char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)});
        };
        QByteArray bytes("\x8AMNG\r\n\x1A\n", 8);
        bytes += be32(28) + "MHDR" + be32(width) + be32(height) + be32(1) + be32(1) + be32(1) + be32(0) + be32(0x1CF);
        bytes += be32(0);
        return bytes + be32(0) + "MEND" + be32(0);
    };
    QTest::newRow("mng, 0x30000025 wide") << mng(0x30000025, 1) << QStringLiteral("x.mng");
    QTest::newRow("mng, 33000 x 33000") << mng(33000, 33000) << QStringLiteral("x.mng");
    // A name from our list doesn't help: the contents decide, and they are not a PNG.
    QTest::newRow("mng named .png") << mng(8, 8) << QStringLiteral("x.png");
    QTest::newRow("icns") << QByteArray("icns\0\0\0\x18is32\0\0\0\x10\0\0\0\0\0\0\0\0", 24) << QStringLiteral("x.icns");
    QTest::newRow("wbmp") << QByteArray("\0\0\x08\x02\x55\xAA", 6) << QStringLiteral("x.wbmp");
    QTest::newRow("svg") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>")
                         << QStringLiteral("x.svg");
    QTest::newRow("svgz") << QByteArray("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8) << QStringLiteral("x.svgz");
    // Adds a row for each format that the Qt at hand can write and that is not in the list below,
    // so the rows vary with the installed plugins. A format that readImage learns to accept has to
    // be added to that list.
    for (const QByteArray &format : QImageWriter::supportedImageFormats()) {
        static const QList<QByteArray> ours{"bmp", "png", "jpg", "jpeg", "gif", "webp", "tif", "tiff", "ico", "cur",
            "pbm", "pgm", "ppm", "xbm", "xpm", "tga"};
        if (ours.contains(format))
            continue;
        QTest::addRow("written by Qt: %s", format.constData())
            << encoded(sample(), format.constData()) << QStringLiteral("x.") + QString::fromLatin1(format);
    }
}

void TestFormats::offTheList()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, name);
    const ReadResult read = readBytes(file, name);
    QVERIFY(!read);
    QCOMPARE(read.cause.id(), Cause::Unrecognised);
}

void TestFormats::shortRows_data()
{
    QTest::addColumn<QByteArray>("file");
    // A few bytes claiming a large picture: refused from the rows' lengths, before Qt allocates.
    QByteArray xpm("/* XPM */\nstatic char *x[] = {\n\"16000 16000 1 1\",\n\"a c #000000\",\n");
    for (int i = 0; i < 16000; ++i)
        xpm += "\"a\",\n";
    QTest::newRow("xpm rows shorter than the width") << xpm + "};\n";
    QTest::newRow("xpm, one row short") << QByteArray(
        "/* XPM */\nstatic char *x[] = {\n\"2 2 1 1\",\n\"a c #000000\",\n\"aa\",\n\"a\"};\n");
}

void TestFormats::shortRows()
{
    QFETCH(QByteArray, file);
    const ReadResult read = readBytes(file, {});
    QVERIFY(!read);
    // The text is properly closed in both files, so short rows count as damage and not as
    // truncation.
    QCOMPARE(read.cause.id(), Cause::Damaged);
}

void TestFormats::librariesQuiet_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("name");

    QByteArray badGif = gif(2, 2, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {3, 2, 1, 0});
    // Byte 45 is the first one of the codes, behind the code size and the block's length. 0xFF
    // turns the first two codes into 7, which no table entry backs yet.
    badGif[13 + 12 + 8 + 10 + 2] = char(0xFF); // codes beyond the table
    QTest::newRow("gif with bad codes") << badGif << QStringLiteral("bad.gif");
    QTest::newRow("xpm with an unknown colour")
        << QByteArray("/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c #nocolour\",\n\"b\"};\n")
        << QStringLiteral("bad.xpm");
}

void TestFormats::librariesQuiet()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, name);
    // The probe takes a path, so the bytes need a real file. The directory must outlive the probe,
    // and it is removed with the file when the test ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile out(dir.filePath(name));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    // Closing writes out what is still buffered, so the probe finds the complete file.
    out.close();
    QProcess probe;
    probe.start(probePath(), {out.fileName()});
    // Also false if the probe could not be started, so a missing program fails here and doesn't
    // pass for a quiet one.
    QVERIFY(probe.waitForFinished(60000));
    // A crash fails the test, but the exit code is not looked at: what counts is the silence, not
    // whether the picture was read.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.readAllStandardError(), QByteArray());
}

// Runs without a GUI application object, so no display is needed. The include after it brings in
// the code that moc generates for a Q_OBJECT class defined in a source file.
QTEST_GUILESS_MAIN(TestFormats)
#include "tst_formats.moc"
