// GIF and ICO/CUR, read by our own readers: the first GIF frame as a browser shows it, and the
// icon chosen from a directory with its transparency, each fixture made here (GIF with giflib's
// encoder or by hand, icons byte by byte) and compared with the picture worked out plainly.

#include "encoders.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/sizelimits.h"
#include "imagefiles/imagefile.h"
#include "picturebudget.h"
#include "testsupport.h"

#include <QBuffer>
#include <QHash>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace picunite::imagefiles;

namespace {

ReadResult readBytes(const QByteArray &bytes)
{
    return readImage({reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())});
}

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int v : values)
        bytes += char(v);
    return bytes;
}

QByteArray le16(int v)
{
    return bytesOf({v & 0xFF, (v >> 8) & 0xFF});
}

QByteArray le32(quint32 v)
{
    return bytesOf({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// ---- GIF ----

struct GifImage
{
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    QList<QRgb> localTable; // empty: the global one
    int transparent = -1;
    QList<int> indices; // row by row, top row first, as the picture shows them
};

ColorMapObject *colourMap(const QList<QRgb> &table)
{
    std::vector<GifColorType> colours;
    for (const QRgb c : table)
        colours.push_back({GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))});
    return table.isEmpty() ? nullptr : GifMakeMapObject(int(colours.size()), colours.data());
}

// A GIF written by giflib's encoder: its LZW codes are the ones real files hold. Interlaced
// images get their rows in the passes' order.
QByteArray gifFile(int screenWidth, int screenHeight, const QList<QRgb> &globalTable, const QList<GifImage> &images,
    int background = 0)
{
    QByteArray bytes;
    int error = 0;
    GifFileType *out = picunite::test::gifWriterInto(bytes, &error);
    EGifSetGifVersion(out, true);
    ColorMapObject *global = colourMap(globalTable);
    EGifPutScreenDesc(out, screenWidth, screenHeight, 8, background, global);
    for (const GifImage &image : images) {
        if (image.transparent >= 0) {
            const GifByteType control[4] = {1, 0, 0, GifByteType(image.transparent)};
            EGifPutExtension(out, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        ColorMapObject *local = colourMap(image.localTable);
        EGifPutImageDesc(out, image.left, image.top, image.width, image.height, image.interlaced, local);
        QList<int> order;
        if (image.interlaced) {
            for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int y = start; y < image.height; y += step)
                    order.append(y);
        } else {
            for (int y = 0; y < image.height; ++y)
                order.append(y);
        }
        std::vector<GifPixelType> line(std::size_t(image.width));
        for (const int y : order) {
            for (int x = 0; x < image.width; ++x)
                line[std::size_t(x)] = GifPixelType(image.indices[y * image.width + x]);
            EGifPutLine(out, line.data(), image.width);
        }
        GifFreeMapObject(local);
    }
    EGifCloseFile(out, &error);
    GifFreeMapObject(global);
    return bytes;
}

const QList<QRgb> Four{0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
const QList<QRgb> Eight{0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0, 0xFFD0E0F0, 0xFF010203, 0xFFFEFDFC, 0xFF808080};

// A GIF of one image of `width` x `height` at the screen's corner, four global colours and codes
// written by hand: a clear code before every literal keeps them 3 bits wide, and the end code
// comes after `pixels` pixels, however many the image has.
QByteArray handCodedGif(int width, int height, const QList<QRgb> &table, const QList<int> &indices, int pixels)
{
    QByteArray bytes("GIF89a");
    bytes += le16(width) + le16(height) + bytesOf({0x81, 0, 0});
    for (const QRgb c : table)
        bytes += bytesOf({qRed(c), qGreen(c), qBlue(c)});
    bytes += '\x2C' + le16(0) + le16(0) + le16(width) + le16(height) + '\0';
    bytes += '\x02';
    QByteArray codes;
    quint32 bits = 0;
    int filled = 0;
    auto put = [&](int code) {
        bits |= quint32(code) << filled;
        for (filled += 3; filled >= 8; filled -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    for (int i = 0; i < pixels; ++i) {
        put(4);
        put(indices[i]);
    }
    put(5);
    if (filled > 0)
        codes += char(bits & 0xFF);
    bytes += char(codes.size()) + codes + '\0' + ';';
    return bytes;
}

// GIF's LZW written plainly, for minimum code sizes giflib's encoder will not take: a clear code
// first, a code 1 bit wider than the minimum that grows when the decoder's table reaches the
// width, a clear again before the table is full, the end code after `pixels` indices.
QByteArray lzwCodes(const QList<int> &indices, int minCodeSize, qsizetype pixels)
{
    const int clear = 1 << minCodeSize;
    QByteArray codes;
    quint32 bits = 0;
    int filled = 0;
    int width = minCodeSize + 1;
    auto put = [&](int code) {
        bits |= quint32(code) << filled;
        for (filled += width; filled >= 8; filled -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    QHash<quint32, int> table;
    int next = clear + 2;
    put(clear);
    int string = indices.value(0);
    auto putString = [&](int code) {
        put(code);
        if (next >= (1 << width) && width < 12)
            ++width;
    };
    for (qsizetype i = 1; i < pixels; ++i) {
        const quint32 key = quint32(string) << 12 | quint32(indices[i]);
        if (const auto found = table.constFind(key); found != table.cend()) {
            string = *found;
            continue;
        }
        putString(string);
        if (next < 4095) {
            table.insert(key, next++);
        } else {
            put(clear);
            table.clear();
            next = clear + 2;
            width = minCodeSize + 1;
        }
        string = indices[i];
    }
    if (pixels > 0)
        putString(string);
    put(clear + 1);
    if (filled > 0)
        codes += char(bits & 0xFF);
    return codes;
}

// A GIF of one image at the screen's corner with the eight colours and codes of the given minimum
// size, in sub-blocks of 255 bytes.
QByteArray wideCodedGif(
    int width, int height, bool interlaced, const QList<int> &indices, int minCodeSize, qsizetype pixels = -1)
{
    QByteArray bytes("GIF89a");
    bytes += le16(width) + le16(height) + bytesOf({0x82, 0, 0});
    for (const QRgb c : Eight)
        bytes += bytesOf({qRed(c), qGreen(c), qBlue(c)});
    bytes += '\x2C' + le16(0) + le16(0) + le16(width) + le16(height) + char(interlaced ? 0x40 : 0);
    bytes += char(minCodeSize);
    QList<int> inFileOrder;
    for (const auto &[start, step] :
        interlaced ? QList<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}} : QList<std::pair<int, int>>{{0, 1}})
        for (int y = start; y < height; y += step)
            inFileOrder += indices.mid(qsizetype(y) * width, width);
    const QByteArray codes = lzwCodes(inFileOrder, minCodeSize, pixels < 0 ? inFileOrder.size() : pixels);
    for (qsizetype at = 0; at < codes.size(); at += 255)
        bytes += char(std::min<qsizetype>(255, codes.size() - at)) + codes.mid(at, 255);
    return bytes + '\0' + ';';
}

// The first frame worked out plainly: the canvas is the screen, transparent where the image is
// not, grown to hold an image wider or taller than it; the image's pixels come from its table,
// black past the table's end, transparent at the transparent index, clipped to the canvas. Pixels
// past `decoded` (in the file's order of rows) stay transparent.
QImage firstFrame(
    int screenWidth, int screenHeight, const QList<QRgb> &globalTable, const GifImage &image, int decoded = -1)
{
    const bool larger = image.width > screenWidth || image.height > screenHeight;
    QImage expected(larger ? std::max(screenWidth, image.left + image.width) : screenWidth,
        larger ? std::max(screenHeight, image.top + image.height) : screenHeight, QImage::Format_ARGB32);
    expected.fill(0);
    const QList<QRgb> &table = image.localTable.isEmpty() ? globalTable : image.localTable;
    for (int i = 0; i < image.width * image.height && (decoded < 0 || i < decoded); ++i) {
        const int x = image.left + i % image.width;
        const int y = image.top + i / image.width;
        const int index = image.indices[i];
        const QRgb colour = index == image.transparent ? 0 : index < table.size() ? table[index] : 0xFF000000;
        if (x < expected.width() && y < expected.height())
            expected.setPixel(x, y, colour);
    }
    return expected;
}

QList<int> pattern(int count, int entries)
{
    QList<int> indices;
    for (int i = 0; i < count; ++i)
        indices.append((i * 7 + i / 5) % entries);
    return indices;
}

// ---- ICO ----

struct Bitmap
{
    int width = 0, height = 0;
    int bits = 32;
    quint32 headerSize = 40;
    QList<QRgb> palette; // for 8 bits and fewer
    QList<quint32> values; // per pixel, top row first: a palette index, or B G R (A) as stored
    QList<int> mask; // per pixel, top row first: 1 is transparent
};

// The DIB as an icon holds it: the header with the height doubled, the colour table, the colour
// rows and then the AND mask, both bottom-up and padded to 4 bytes.
QByteArray dib(const Bitmap &b)
{
    QByteArray out = le32(b.headerSize) + le32(quint32(b.width)) + le32(quint32(2 * b.height)) + le16(1) + le16(b.bits);
    out += QByteArray(qsizetype(b.headerSize) - out.size(), '\0');
    for (const QRgb c : b.palette)
        out += bytesOf({qBlue(c), qGreen(c), qRed(c), 0});
    const int stride = (b.width * b.bits + 31) / 32 * 4;
    const int maskStride = (b.width + 31) / 32 * 4;
    QByteArray rows, mask;
    for (int y = b.height - 1; y >= 0; --y) {
        QByteArray row(stride, '\0'), maskRow(maskStride, '\0');
        for (int x = 0; x < b.width; ++x) {
            const quint32 v = b.values[y * b.width + x];
            if (b.bits <= 8) {
                const int bit = x * b.bits;
                row[bit / 8] = char(uchar(row[bit / 8]) | (v << (8 - b.bits - bit % 8)));
            } else {
                for (int i = 0; i < b.bits / 8; ++i)
                    row[x * b.bits / 8 + i] = char((v >> (8 * i)) & 0xFF);
            }
            if (b.mask[y * b.width + x])
                maskRow[x / 8] = char(uchar(maskRow[x / 8]) | (0x80 >> (x % 8)));
        }
        rows += row;
        mask += maskRow;
    }
    return out + rows + mask;
}

// A directory of the images, in order, each entry with the given width and height bytes.
QByteArray icon(const QList<QByteArray> &images, const QList<QSize> &entrySizes = {}, int type = 1)
{
    QByteArray out = le16(0) + le16(type) + le16(int(images.size()));
    quint32 offset = quint32(6 + 16 * images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QSize size = i < entrySizes.size() ? entrySizes[i] : QSize(0, 0);
        out += bytesOf({size.width() & 0xFF, size.height() & 0xFF, 0, 0});
        out += type == 2 ? le16(3) + le16(7) : le16(1) + le16(32); // a cursor's hotspot, or planes and bits
        out += le32(quint32(images[i].size())) + le32(offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray &image : images)
        out += image;
    return out;
}

// The icon worked out plainly: each pixel's colour; alpha from a 32-bit value's fourth byte, unless
// the image has none (fewer bits) or every one is 0, when the mask decides.
QImage expectedIcon(const Bitmap &b)
{
    bool anyAlpha = false;
    for (const quint32 v : b.values)
        anyAlpha = anyAlpha || (b.bits == 32 && (v >> 24) != 0);
    QImage expected(b.width, b.height, QImage::Format_ARGB32);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const int i = y * b.width + x;
            const quint32 v = b.values[i];
            QRgb colour = b.bits <= 8 ? b.palette[int(v)] : v | 0xFF000000u;
            if (b.bits == 16)
                colour = qRgb(int(std::lround(((v >> 10) & 31) * 255.0 / 31)),
                    int(std::lround(((v >> 5) & 31) * 255.0 / 31)), int(std::lround((v & 31) * 255.0 / 31)));
            if (anyAlpha)
                expected.setPixel(x, y, (colour & 0xFFFFFF) | (v & 0xFF000000u));
            else
                expected.setPixel(x, y, b.mask[i] ? 0 : colour); // the mask leaves no colour
        }
    return expected;
}

Bitmap bitmap(int width, int height, int bits, quint32 seed, quint32 headerSize = 40)
{
    Bitmap b{width, height, bits, headerSize, {}, {}, {}};
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i)
            b.palette.append(0xFF000000u | ((quint32(i) * 0x3A5F17u + seed) & 0xFFFFFF));
    for (int i = 0; i < width * height; ++i) {
        const quint32 v = quint32(i) * 0x2F1D0B07u + seed;
        b.values.append(bits <= 8 ? v % (1u << bits) : bits == 16 ? v & 0x7FFF : bits == 24 ? v & 0xFFFFFF : v);
        b.mask.append((i * 5 + int(seed)) % 3 == 0);
    }
    return b;
}

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

} // namespace

class TestGifIco : public QObject
{
    Q_OBJECT

private slots:
    void gifFirstFrame_data();
    void gifFirstFrame();
    void gifRefused_data();
    void gifRefused();
    void icoImage_data();
    void icoImage();
    void icoRefused_data();
    void icoRefused();
};

void TestGifIco::gifFirstFrame_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");

    // Inside a larger screen whose background colour (index 2) is not painted.
    const GifImage inside{2, 1, 3, 2, false, {}, -1, pattern(6, 4)};
    QTest::newRow("image inside the screen: the rest transparent")
        << gifFile(7, 5, Four, {inside}, 2) << firstFrame(7, 5, Four, inside);
    const GifImage larger{1, 2, 5, 4, false, {}, -1, pattern(20, 4)};
    QTest::newRow("image larger than the screen: the screen grows")
        << gifFile(4, 3, Four, {larger}) << firstFrame(4, 3, Four, larger);
    const GifImage overEdge{3, 2, 3, 3, false, {}, -1, pattern(9, 4)};
    QTest::newRow("image over the screen's edge: clipped")
        << gifFile(5, 4, Four, {overEdge}) << firstFrame(5, 4, Four, overEdge);
    const GifImage offScreen{65000, 65000, 2, 2, false, {}, -1, pattern(4, 4)};
    QTest::newRow("image wholly off the screen: nothing drawn")
        << gifFile(10, 10, Four, {offScreen}) << firstFrame(10, 10, Four, offScreen);
    const GifImage interlaced{0, 0, 3, 11, true, {}, -1, pattern(33, 8)};
    QTest::newRow("interlaced") << gifFile(3, 11, Eight, {interlaced}) << firstFrame(3, 11, Eight, interlaced);
    const GifImage local{0, 0, 4, 3, false, Eight, -1, pattern(12, 8)};
    QTest::newRow("local colour table over the global one")
        << gifFile(4, 3, Four, {local}) << firstFrame(4, 3, Four, local);
    const GifImage transparent{0, 0, 4, 2, false, {}, 1, pattern(8, 4)};
    QTest::newRow("transparent index") << gifFile(4, 2, Four, {transparent}) << firstFrame(4, 2, Four, transparent);
    // A two-entry table: giflib codes with 2 bits, so indices 2 and 3 are past its end.
    const GifImage beyond{0, 0, 4, 1, false, {}, -1, {0, 1, 2, 3}};
    const QList<QRgb> two{0xFF336699, 0xFF996633};
    QTest::newRow("index past the table: black") << gifFile(4, 1, two, {beyond}) << firstFrame(4, 1, two, beyond);
    // Without any table every index is past it; the global one is cut out of the file.
    QByteArray untabled = gifFile(4, 1, Four, {beyond});
    untabled[10] = char(untabled[10] & 0x7F);
    untabled.remove(13, 12);
    QTest::newRow("no colour table: black") << untabled << firstFrame(4, 1, {}, beyond);
    const GifImage second{0, 0, 4, 2, false, {}, -1, pattern(8, 4)};
    const GifImage first{1, 0, 2, 2, false, {}, -1, {3, 2, 1, 0}};
    QTest::newRow("first frame only") << gifFile(4, 2, Four, {first, second}) << firstFrame(4, 2, Four, first);
    QByteArray garbageAfter = gifFile(4, 2, Four, {first});
    garbageAfter.chop(1);
    QTest::newRow("nothing read after the first image") << garbageAfter + "\x99junk" << firstFrame(4, 2, Four, first);
    // The codes end 3 pixels early, in the image's second line.
    const GifImage early{0, 0, 4, 2, false, {}, -1, {3, 2, 1, 0, 1, 2, 3, 3}};
    QTest::newRow("data ending early: the rest transparent")
        << handCodedGif(4, 2, Four, early.indices, 5) << firstFrame(4, 2, Four, early, 5);
    QTest::newRow("data ending at a line's end")
        << handCodedGif(4, 2, Four, early.indices, 4) << firstFrame(4, 2, Four, early, 4);
    // Minimum code sizes above 8, which giflib refuses: enough pixels that the table fills and is
    // cleared, interlaced, ending early, and indices past the table.
    const GifImage noisy{0, 0, 128, 128, false, {}, -1, pattern(128 * 128, 8)};
    for (const int codeSize : {9, 10, 11})
        QTest::addRow("LZW minimum code size %d", codeSize)
            << wideCodedGif(128, 128, false, noisy.indices, codeSize) << firstFrame(128, 128, Eight, noisy);
    const GifImage wideInterlaced{0, 0, 5, 19, true, {}, -1, pattern(95, 8)};
    QTest::newRow("LZW minimum code size 10, interlaced")
        << wideCodedGif(5, 19, true, wideInterlaced.indices, 10) << firstFrame(5, 19, Eight, wideInterlaced);
    const GifImage wideEarly{0, 0, 16, 4, false, {}, -1, pattern(64, 8)};
    QTest::newRow("LZW minimum code size 9, data ending early")
        << wideCodedGif(16, 4, false, wideEarly.indices, 9, 37) << firstFrame(16, 4, Eight, wideEarly, 37);
    const GifImage wideBeyond{0, 0, 4, 1, false, {}, -1, {1, 300, 2047, 7}};
    QTest::newRow("LZW minimum code size 11, indices past the table: black")
        << wideCodedGif(4, 1, false, wideBeyond.indices, 11) << firstFrame(4, 1, Eight, wideBeyond);
    QByteArray gif87 = gifFile(4, 2, Four, {second});
    gif87.replace(0, 6, "GIF87a");
    QTest::newRow("GIF87a") << gif87 << firstFrame(4, 2, Four, second);
}

void TestGifIco::gifFirstFrame()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const ReadResult read = readBytes(file);
    QVERIFY2(read, qPrintable(read.cause.text()));
    COMPARE_IMAGES(read.image, expected);
}

void TestGifIco::gifRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Cause>("cause");
    const QByteArray valid = gifFile(4, 2, Four, {{0, 0, 4, 2, false, {}, -1, pattern(8, 4)}});
    QTest::newRow("no image before the trailer") << valid.left(13 + 12) + ';' << causes::damaged();
    QTest::newRow("unknown record") << valid.left(13 + 12) + '\x77' << causes::damaged();
    // Codes would be wider than 12 bits.
    QTest::newRow("code size above 11") << wideCodedGif(2, 1, false, {0, 1}, 11).replace(13 + 24 + 10, 1, "\x0C")
                                        << causes::damaged();
    QTest::newRow("code size above 8, data cut")
        << wideCodedGif(8, 8, false, pattern(64, 8), 10).chopped(3) << causes::truncated();
    QTest::newRow("over the window's limits")
        << gifFile(20000, 1, Four, {{0, 0, 1, 1, false, {}, -1, {0}}}) << sizeRefusal(20000, 1, WindowLimits);
    // The screen claims 16384 x 16384 and the file ends in the image's data: refused before the
    // picture is allocated.
    QByteArray large = gifFile(16384, 16384, Four, {{0, 0, 4, 2, false, {}, -1, pattern(8, 4)}});
    QTest::newRow("large claim, tiny file") << large.left(large.size() - 3) << causes::truncated();
}

void TestGifIco::gifRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(Cause, cause);
    const picunite::test::PictureBudget budget(1 << 20); // a reader that allocated before refusing would lack memory
    const ReadResult read = readBytes(file);
    QVERIFY(!read);
    QCOMPARE(read.cause.id(), cause.id());
}

void TestGifIco::icoImage_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");

    const Bitmap rgb = bitmap(3, 2, 24, 0x123456);
    QTest::newRow("24-bit: the AND mask is the alpha") << icon({dib(rgb)}) << expectedIcon(rgb);
    const Bitmap v5 = bitmap(3, 2, 32, 0x80402010, 124);
    QTest::newRow("32-bit, V5 header: the fourth byte is the alpha") << icon({dib(v5)}) << expectedIcon(v5);
    const Bitmap v5rgb = bitmap(2, 3, 24, 0x654321, 124);
    QTest::newRow("24-bit, V5 header") << icon({dib(v5rgb)}) << expectedIcon(v5rgb);
    Bitmap unusedAlpha = bitmap(3, 2, 32, 0x0FEDCB);
    for (quint32 &v : unusedAlpha.values)
        v &= 0xFFFFFF;
    QTest::newRow("32-bit, every alpha byte 0: the AND mask decides")
        << icon({dib(unusedAlpha)}) << expectedIcon(unusedAlpha);
    for (const int bits : {1, 2, 4, 8, 16}) {
        const Bitmap b = bitmap(9, 3, bits, quint32(bits) * 0x10101);
        QTest::addRow("%d-bit", bits) << icon({dib(b)}) << expectedIcon(b);
    }
    const Bitmap wide = bitmap(33, 2, 1, 7);
    QTest::newRow("mask rows past 32 pixels") << icon({dib(wide)}) << expectedIcon(wide);
    const Bitmap large = bitmap(300, 2, 8, 11);
    QTest::newRow("wider than 256 pixels") << icon({dib(large)}) << expectedIcon(large);

    // The choice: the largest image, the deepest at that size, the first of equals; sizes from
    // the images' own headers, not the directory's.
    const Bitmap small = bitmap(2, 2, 32, 1), big = bitmap(4, 3, 8, 2), bigDeep = bitmap(4, 3, 24, 3),
                 bigDeepToo = bitmap(4, 3, 24, 4), otherShape = bitmap(3, 4, 32, 5);
    QTest::newRow("largest image") << icon({dib(small), dib(big)}) << expectedIcon(big);
    QTest::newRow("deepest at the largest size") << icon({dib(big), dib(bigDeep), dib(small)}) << expectedIcon(bigDeep);
    QTest::newRow("first of equals") << icon({dib(bigDeep), dib(bigDeepToo)}) << expectedIcon(bigDeep);
    QTest::newRow("equal area: the deeper") << icon({dib(bigDeep), dib(otherShape)}) << expectedIcon(otherShape);
    QTest::newRow("directory sizes ignored")
        << icon({dib(big), dib(small)}, {QSize(1, 1), QSize(200, 200)}) << expectedIcon(big);
    QImage photo(5, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            photo.setPixel(x, y, qRgba(x * 50, y * 60, 200, 40 + x * 40));
    QTest::newRow("a PNG inside, larger than the bitmap") << icon({dib(big), pngOf(photo)}) << photo;
    QTest::newRow("cursor") << icon({dib(big)}, {}, 2) << expectedIcon(big);
    QTest::newRow("a PNG inside, other images after it") << icon({pngOf(photo), dib(small)}) << photo;

    // The directory's byte counts are not trusted: an image is read as far as its own header asks.
    QByteArray headerOnly = icon({dib(big)}, {}, 2);
    headerOnly.replace(6 + 8, 4, le32(8));
    QTest::newRow("cursor whose entry counts 8 bytes") << headerOnly << expectedIcon(big);
    QByteArray overCounted = icon({dib(big)});
    overCounted.replace(6 + 8, 4, le32(1 << 20));
    QTest::newRow("entry counting more bytes than the file holds") << overCounted << expectedIcon(big);
    const Bitmap alphaOnly = bitmap(3, 2, 32, 0x80402010);
    QTest::newRow("32-bit with its AND mask cut: the alpha decides")
        << icon({dib(alphaOnly).chopped(3)}) << expectedIcon(alphaOnly);
    QTest::newRow("32-bit with no AND mask") << icon({dib(alphaOnly).chopped(8)}) << expectedIcon(alphaOnly);
    QTest::newRow("an image starting past the end, another one whole")
        << icon({dib(small), dib(big)}).replace(6 + 16 + 12, 4, le32(1 << 20)) << expectedIcon(small);
}

void TestGifIco::icoImage()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const ReadResult read = readBytes(file);
    QVERIFY2(read, qPrintable(read.cause.text()));
    COMPARE_IMAGES(read.image, expected);
}

void TestGifIco::icoRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Cause>("cause");
    const QByteArray small = dib(bitmap(2, 2, 32, 1));
    const QByteArray big = dib(bitmap(4, 3, 8, 2));
    QTest::newRow("an image past the end") << icon({small, big}).chopped(1) << causes::truncated();
    QByteArray pastEnd = icon({small});
    pastEnd.replace(6 + 12, 4, le32(quint32(pastEnd.size())));
    QTest::newRow("an offset past the end") << pastEnd << causes::truncated();
    QTest::newRow("directory cut") << icon({small, big}).left(6 + 20) << causes::truncated();
    QByteArray noMask = dib(bitmap(2, 2, 24, 1));
    noMask.chop(8);
    QTest::newRow("AND mask cut") << icon({noMask}) << causes::truncated();
    Bitmap unusedAlpha = bitmap(2, 2, 32, 1);
    for (quint32 &v : unusedAlpha.values)
        v &= 0xFFFFFF;
    QTest::newRow("32-bit, every alpha byte 0, AND mask cut")
        << icon({dib(unusedAlpha).chopped(1)}) << causes::truncated();
    QTest::newRow("colour rows cut") << icon({dib(bitmap(2, 2, 32, 1)).chopped(9)}) << causes::truncated();
    QByteArray rle = dib(bitmap(2, 2, 8, 1));
    rle.replace(16, 4, le32(1));
    QTest::newRow("run-length bitmap") << icon({rle}) << causes::unsupportedVariant();
    QByteArray large = dib(bitmap(2, 2, 32, 1));
    large.replace(4, 8, le32(16000) + le32(32000));
    QTest::newRow("large claim, tiny file") << icon({large}) << causes::truncated();
    QTest::newRow("over the window's limits")
        << icon({dib(bitmap(20000, 1, 1, 1))}) << sizeRefusal(20000, 1, WindowLimits);
}

void TestGifIco::icoRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(Cause, cause);
    const picunite::test::PictureBudget budget(1 << 20); // as in gifRefused
    const ReadResult read = readBytes(file);
    QVERIFY(!read);
    QCOMPARE(read.cause.id(), cause.id());
}

QTEST_GUILESS_MAIN(TestGifIco)
#include "tst_gif_ico.moc"
