// The PNG reader: every colour type, depth, interlacing and transparency against an oracle that
// computes each pixel from the samples written; the fast path and the libpng path against each
// other and against that oracle; the refusals of broken and lying files; the unfilter kernels
// against the plain definition.

#include "encoders.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/png/pngfast.h"
#include "imagefiles/png/pngmetadata.h"
#include "imagefiles/png/pngunfilter.h"
#include "imagefiles/png/pngwrite.h"
#include "imagefiles/rows/rowsink.h"
#include "imagefiles/rows/rowsource.h"
#include "libpngoracle.h"
#include "metadatafixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace picunite::imagefiles;

namespace {

// What one test picture is to look like. It is an aggregate filled in declaration order, so
// makeSamples({type, 8, false, true}, ...) asks for transparency without interlacing. makeSamples
// turns transparency into palette alphas for an indexed picture and into a key colour for the
// other types.
struct Kind
{
    int colourType;
    int depth;
    bool interlaced = false;
    bool transparency = false;
    // A mask of libpng's filter flags, passed on as it is to png_set_filter. The default lets
    // libpng choose among all five for each row; a single flag forces that one, which is how a
    // test reaches a given kernel.
    int filters = PNG_ALL_FILTERS;
};

// Samples per pixel, as makeSamples and packedRow lay them out. The default covers grey and
// indexed pictures, whose pixel is one grey level or one palette index.
int channelsOf(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// A picture as its samples (one vector of channel values per pixel) with what libpng is told to
// store beside them.
struct Samples
{
    int width = 0;
    int height = 0;
    Kind kind{PNG_COLOR_TYPE_GRAY, 8};
    // Row by row, pixel (x, y) at y * width + x. The values are raw, from 0 to 2^depth - 1, and
    // not yet scaled to 8 bits; the writer packs them and the oracle scales them, so both start
    // from the same numbers.
    std::vector<std::vector<quint32>> pixels;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;
    std::vector<quint32> key; // the tRNS colour of a grey or RGB picture
};

// A xorshift generator: the same state gives the same sequence on every run, so a failing picture
// can be made again. The state must not be 0, since each shift and XOR of 0 gives 0 for ever.
quint32 nextRandom(quint32 &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Fills the picture with random samples, then changes what the transparency case needs. Pixels 0,
// 1 and 2 get fixed roles for a keyed picture, which sixteenBitRgbWithTransparencyIsExact relies
// on for pixels 0 and 1.
Samples makeSamples(const Kind &kind, int width, int height, quint32 seed)
{
    Samples s;
    s.width = width;
    s.height = height;
    s.kind = kind;
    // Spreads small seeds over the 32 bits, wrapping on overflow. The added 99 lets seed 0 start
    // from 99 and not from 0, where nextRandom would be stuck.
    quint32 state = seed * 2654435761u + 99u;
    // Also serves as the mask below, because it is all ones: depth 2 gives 3, depth 16 gives
    // 65535. Random indexes of an indexed picture can therefore lie past the end of its palette.
    const quint32 maxSample = (1u << kind.depth) - 1;
    const int channels = channelsOf(kind.colourType);
    for (int i = 0; i < width * height; ++i) {
        std::vector<quint32> p(channels);
        for (quint32 &v : p)
            v = nextRandom(state) & maxSample;
        s.pixels.push_back(p);
    }
    // Three quarters of the indexable entries: depth 2 has 3 * 3 / 4 = 2 entries for indexes 0 to
    // 3, depth 4 has 11, depth 8 has 191. Depth 1 is set apart because 1 * 3 / 4 would be 0, an
    // empty palette.
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        // Fewer entries than the depth can index (indexes past them are opaque black), and a tRNS
        // shorter than the palette (entries past it opaque).
        const int entries = kind.depth == 1 ? 2 : int(maxSample) * 3 / 4;
        // Braces evaluate their parts from left to right, unlike the arguments of a function call,
        // so the three random bytes land in red, green and blue the same way with any compiler.
        for (int i = 0; i < entries; ++i)
            s.palette.push_back(
                png_color{png_byte(nextRandom(state)), png_byte(nextRandom(state)), png_byte(nextRandom(state))});
        // Half the palette, at least one entry: 1 alpha for a palette of 2, 5 for 11 and 95 for
        // 191. The bound of 1 is what keeps a tRNS chunk in the file however small the palette is.
        if (kind.transparency)
            for (int i = 0; i < std::max(1, entries / 2); ++i)
                s.paletteAlpha.push_back(png_byte(nextRandom(state)));
    } else if (kind.transparency) {
        // The key is taken from the picture, so at least pixel 0 turns transparent. A random key
        // might match nothing in a 16-bit picture and leave the test without a transparent pixel.
        s.key = s.pixels[0];
        // A 16-bit sample that matches the key in its low byte only stays opaque.
        if (kind.depth == 16 && s.pixels.size() > 1) {
            // Flipping the high byte of the first channel turns 0x1234 into 0xED34. A reader that
            // compares low bytes, or compares too few bits, would wrongly make this pixel
            // transparent.
            s.pixels[1] = s.key;
            s.pixels[1][0] ^= 0xFF00u;
        }
        // A second match, after a pixel that must stay opaque, so the key has to be tested pixel
        // by pixel and cannot be got right from the first pixel alone.
        if (s.pixels.size() > 2)
            s.pixels[2] = s.key;
    }
    return s;
}

// Packs row y as PNG stores it before filtering, without a filter byte, which libpng adds. Samples
// run from the high bits of a byte to the low ones and take two bytes, high byte first, at depth
// 16.
QByteArray packedRow(const Samples &s, int y)
{
    const int depth = s.kind.depth;
    const int channels = channelsOf(s.kind.colourType);
    // The bits are rounded up to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2 bytes, 13
    // pixels of 16-bit RGB take 78. The zero fill matters, since depths below 8 OR their samples
    // in and leave the spare bits of the last byte as they are.
    QByteArray row(int((qint64(s.width) * channels * depth + 7) / 8), '\0');
    auto *out = reinterpret_cast<uchar *>(row.data());
    qint64 bit = 0;
    for (int x = 0; x < s.width; ++x)
        for (const quint32 v : s.pixels[size_t(y) * s.width + x]) {
            if (depth == 16) {
                out[bit / 8] = uchar(v >> 8);
                out[bit / 8 + 1] = uchar(v);
            } else if (depth == 8) {
                out[bit / 8] = uchar(v);
            } else {
                // At depth 2, the sample that begins at bit 10 goes to byte 1 with a shift of 8 -
                // 2 - 2 = 4, so it fills the second pair of bits from the top. Depths 1, 2 and 4
                // divide 8, so no sample crosses a byte.
                out[bit / 8] |= uchar(v << (8 - depth - bit % 8));
            }
            bit += depth;
        }
    return row;
}

QByteArray encode(const Samples &s)
{
    picunite::test::LibpngFixture fixture;
    fixture.width = s.width;
    fixture.height = s.height;
    fixture.depth = s.kind.depth;
    fixture.colourType = s.kind.colourType;
    fixture.interlaced = s.kind.interlaced;
    fixture.palette = s.palette;
    fixture.paletteAlpha = s.paletteAlpha;
    fixture.key = s.key;
    fixture.filters = s.kind.filters;
    fixture.idatSize = 64; // many IDATs, even for tiny pictures
    fixture.compressionLevel = 9;
    for (int y = 0; y < s.height; ++y)
        fixture.rows.push_back(packedRow(s, y));
    return picunite::test::libpngEncoded(fixture);
}

// Scales a sample to 8 bits. For 16 bits it rounds v / 257 to the nearest: 128 gives 0.498 and so
// 0, 129 gives 0.502 and so 1. For the smaller depths the division is exact, because 1, 3, 15 and
// 255 all divide 255: 2 at depth 2 becomes 170.
quint32 to8(quint32 v, int depth)
{
    return depth == 16 ? quint32(qRound(v / 257.0)) : v * 255 / ((1u << depth) - 1);
}

// The oracle: each pixel from its samples, as the format defines it.
QImage expectedImage(const Samples &s)
{
    bool anyTransparency = false;
    QImage image(s.width, s.height, QImage::Format_ARGB32);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // The key is compared with the raw samples, before to8. After scaling, different
            // 16-bit values fall on the same byte, and pixels near the key would turn transparent
            // as well.
            const std::vector<quint32> &p = s.pixels[size_t(y) * s.width + x];
            const int d = s.kind.depth;
            QRgb rgba = 0;
            switch (s.kind.colourType) {
            case PNG_COLOR_TYPE_GRAY:
                rgba = qRgba(to8(p[0], d), to8(p[0], d), to8(p[0], d), !s.key.empty() && p == s.key ? 0 : 255);
                break;
            case PNG_COLOR_TYPE_RGB:
                rgba = qRgba(to8(p[0], d), to8(p[1], d), to8(p[2], d), !s.key.empty() && p == s.key ? 0 : 255);
                break;
            case PNG_COLOR_TYPE_PALETTE: {
                const quint32 i = p[0];
                // An index past the palette is opaque black: the colour falls back to zeros and,
                // as paletteAlpha is never longer than the palette, the alpha falls back to 255.
                // An index inside the palette but past paletteAlpha keeps its colour and is
                // opaque.
                const png_color c = i < s.palette.size() ? s.palette[i] : png_color{0, 0, 0};
                rgba = qRgba(c.red, c.green, c.blue, i < s.paletteAlpha.size() ? s.paletteAlpha[i] : 255);
                break;
            }
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                rgba = qRgba(to8(p[0], d), to8(p[0], d), to8(p[0], d), to8(p[1], d));
                break;
            default:
                rgba = qRgba(to8(p[0], d), to8(p[1], d), to8(p[2], d), to8(p[3], d));
                break;
            }
            anyTransparency |= qAlpha(rgba) != 255;
            image.setPixel(x, y, rgba);
        }
    // The format is part of what the readers must get right: RGB32 when no pixel is transparent,
    // even if the file has an alpha channel or a tRNS. Only the label changes here; the pixels
    // already carry the alpha 255 that RGB32 asks for.
    if (!anyTransparency)
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

// Empty when equal; else the first difference, with both values.
QString difference(const QImage &actual, const QImage &expected)
{
    if (actual.isNull())
        return QStringLiteral("no picture");
    // A wrong format is a difference of its own, and this check also guards the loop below, which
    // reads both pictures by the same coordinates and needs equal sizes. Pictures in different
    // formats have to be converted by the caller first.
    if (actual.size() != expected.size() || actual.format() != expected.format())
        return QStringLiteral("got %1 x %2 format %3, expected %4 x %5 format %6")
            .arg(actual.width())
            .arg(actual.height())
            .arg(actual.format())
            .arg(expected.width())
            .arg(expected.height())
            .arg(expected.format());
    // Compares whole 32-bit words, so both pictures must be in a 32-bit format. The alpha byte of
    // RGB32 counts too: 0x00102030 and 0xff102030 look alike on screen but differ here, and the
    // report shows all eight hex digits.
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width(); ++x) {
            const quint32 a = reinterpret_cast<const quint32 *>(actual.constScanLine(y))[x];
            const quint32 e = reinterpret_cast<const quint32 *>(expected.constScanLine(y))[x];
            if (a != e)
                return QStringLiteral("pixel (%1, %2) is %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(a, 8, 16, QLatin1Char('0'))
                    .arg(e, 8, 16, QLatin1Char('0'));
        }
    return {};
}

// A macro and not a function, because QVERIFY2 returns from the function it stands in and reports
// its line: here the test stops at once and the report names the comparison that failed. Each
// argument is evaluated once.
#define COMPARE_PICTURE(actual, expected)                                                                              \
    do {                                                                                                               \
        const QString diff = difference((actual), (expected));                                                         \
        QVERIFY2(diff.isEmpty(), qPrintable(diff));                                                                    \
    } while (false)

// Hands the readers the address of the array's own data, so the array must stay alive and
// unchanged while they use it. A temporary such as bytesOf(encode(samples)) lasts until the end of
// the full expression, long enough for a readImage call inside it.
Bytes bytesOf(const QByteArray &file)
{
    return {reinterpret_cast<const uchar *>(file.constData()), size_t(file.size())};
}

// Each decoder on its own, after the shared walk.
struct BothPaths
{
    Cause walkRefusal;
    // Two questions in one: whether the fast decoder gave an answer at all, and whether that
    // answer is a picture. Hence the checks of both.fast and then *both.fast; an answer may itself
    // be a refusal with a cause.
    std::optional<ReadResult> fast;
    ReadResult libpng;
    ReadResult streamed;
};

// Walks the chunks once and gives the same layout to three decoders, so a difference between their
// results comes from the decoding and not from how the chunks were read.
BothPaths decodeBoth(const QByteArray &file)
{
    BothPaths both;
    png::Layout layout;
    both.walkRefusal = png::walkChunks(bytesOf(file), layout, WindowLimits);
    if (!both.walkRefusal.isEmpty())
        return both;
    both.fast = png::decodeFast(bytesOf(file), layout);
    both.libpng = png::decodeWithLibpng(bytesOf(file), layout);
    both.streamed = png::decodeStreamed(bytesOf(file), layout);
    return both;
}

// The band reader over the whole file, in bands of two rows (ARGB32), or its refusal; nullopt
// when it leaves the file to the whole-picture reader.
struct Banded
{
    // One of the two is set: a picture with an empty cause, or a null picture with the cause of
    // the refusal.
    QImage image;
    Cause cause;
};

// Opens the band reader and collects its bands into one picture. Bands of two rows make the reader
// stop and go on many times even in a small picture, so whatever it carries from one call to the
// next is put to the test.
std::optional<Banded> readBanded(const QByteArray &file)
{
    RowSourceOpen opened = openRowSource(bytesOf(file), WindowLimits);
    if (!opened.source) {
        // No source and no cause means that the band reader does not take this kind of file. That
        // is not a refusal, so the tests skip the comparison instead of failing.
        if (opened.cause.isEmpty())
            return std::nullopt;
        return Banded{{}, opened.cause};
    }
    RowSource &source = *opened.source;
    QImage image(source.width(), source.height(), QImage::Format_ARGB32);
    // With an odd height the last band is a single row: for 11 rows, top runs 0, 2, ... 10 and the
    // last call asks for min(2, 1) = 1. Asking for two there would write past the end of the
    // image.
    for (int top = 0; top < source.height(); top += 2)
        if (!source.read(image.scanLine(top), image.bytesPerLine(), std::min(2, source.height() - top)))
            return Banded{{}, source.cause()};
    return Banded{image, {}};
}

// Hand-made files: chunks with correct CRCs around whatever is being tested.
QByteArray chunk(const char *name, const QByteArray &data)
{
    // The length counts the data alone, while the CRC covers the name and the data but not the
    // length. A test can therefore rewrite the length of a finished chunk and leave its CRC as it
    // was. Empty data gives the smallest chunk, 12 bytes.
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    const QByteArray body = QByteArray(name, 4) + data;
    out += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))), crc.data());
    return out + crc;
}

// An IHDR chunk with a right CRC whatever the values, so a refusal of odd values comes from the
// values. Byte 10, the compression method, stays 0. After the 8-byte signature, the width starts
// at byte 16 of the file, behind the chunk's length and name.
QByteArray header(quint32 width, quint32 height, int depth, int colourType, int filterMethod = 0, int interlace = 0)
{
    QByteArray data(13, '\0');
    qToBigEndian<quint32>(width, data.data());
    qToBigEndian<quint32>(height, data.data() + 4);
    data[8] = char(depth);
    data[9] = char(colourType);
    data[11] = char(filterMethod);
    data[12] = char(interlace);
    return chunk("IHDR", data);
}

QByteArray zlibOf(const QByteArray &raw)
{
    // compressBound is the most that compress2 can need for this input, so the buffer cannot run
    // short. size goes in as the room there is and comes back as the bytes used, to which the
    // array is then cut.
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(raw.constData()),
        uLong(raw.size()), 6);
    out.truncate(qsizetype(size));
    return out;
}

// A stream without its end: the data sync-flushed, no final block, no check.
QByteArray zlibUnended(const QByteArray &raw)
{
    QByteArray out(raw.size() * 2 + 64, '\0');
    z_stream z{};
    deflateInit(&z, 6);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.constData()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    // A sync flush puts out all the data given so far and ends on a byte boundary, but leaves the
    // stream open: every row can be inflated, yet no final block and no Adler-32 follow.
    deflate(&z, Z_SYNC_FLUSH);
    out.truncate(qsizetype(z.total_out));
    // Frees zlib's state in the middle of a stream, which zlib reports as an error; the result is
    // not needed here, as the output is complete for this purpose.
    deflateEnd(&z);
    return out;
}

const QByteArray Signature("\x89PNG\r\n\x1a\n", 8);

// 4 x 3 8-bit RGB rows, unfiltered, each with its filter byte.
QByteArray rawRgbRows(char filterByte = 0)
{
    // 3 rows of 1 + 4 * 3 = 13 bytes, 39 in all. The bytes rise by 7 along a row and by 40 from
    // row to row: pixel (0, 0) is 0, 7, 14 and pixel (1, 0) is 21, 28, 35, numbers that the tRNS
    // tests depend on. Another filter byte leaves the data alone but changes what it decodes to.
    QByteArray raw;
    for (int y = 0; y < 3; ++y) {
        raw += filterByte;
        for (int i = 0; i < 12; ++i)
            raw += char(y * 40 + i * 7);
    }
    return raw;
}

// Wraps a stream as a 4 x 3 RGB file. The extra chunks go between IHDR and the first IDAT, or
// between that IDAT and IEND, because the place of a PLTE, tRNS or second IDAT decides how it is
// treated.
QByteArray rgbFile(const QByteArray &stream, const QByteArray &beforeData = {}, const QByteArray &afterData = {})
{
    return Signature + header(4, 3, 8, 2) + beforeData + chunk("IDAT", stream) + afterData + chunk("IEND", {});
}

// What libpng writes to standard error while `work` runs.
template <typename Work>
QByteArray standardErrorOf(Work work)
{
    // Anything still buffered belongs to the time before the capture and must go out while
    // descriptor 2 is the real one.
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    // The switch is made on the descriptor, so it also catches text that the libraries print
    // themselves. The duplicate keeps the way back to the real standard error.
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    work();
    // Must come before the descriptor is put back, or text still in the buffer would go to the
    // real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The descriptor shares its position with the temporary file, which after the writes stands at
    // the end; without the rewind the loop below would read nothing.
    std::rewind(capture);
    QByteArray text;
    char buffer[256];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, capture))
        text.append(buffer, qsizetype(n));
    std::fclose(capture);
    return text;
}

// Pictures of each kind of content the writer packs its own way.
QImage noisePicture(int width, int height, quint32 seed, bool alpha = false)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // A linear congruential step, whose low bits repeat after few steps. The next line
            // mixes shifted copies of the state, (seed >> 1) ^ (seed << 13), so that each byte of
            // a pixel looks random to a compressor.
            seed = seed * 1103515245u + 12345u;
            const quint32 v = seed >> 1 ^ seed << 13;
            // Without alpha the top byte is forced to 0xFF, the value RGB32 pixels must hold and
            // the one that difference() would otherwise report.
            line[x] = alpha ? v : v | 0xFF000000u;
        }
    }
    return image;
}

QImage smoothPicture(int width, int height, bool alpha = false)
{
    // Red rises along the row, green down the column, and blue changes one step every 16 pixels
    // along the diagonal. Neighbouring pixels are nearly equal, so after filtering little is left
    // to compress. x * 255 / width stays below 255, as x is less than width.
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(
                x, y, qRgba(x * 255 / width, y * 255 / height, (x + y) / 16 % 256, alpha ? (x + 2 * y) % 256 : 255));
    return image;
}

// Smooth shapes with grain, as a camera gives them.
QImage photoPicture(int width, int height, quint32 seed)
{
    QImage image = smoothPicture(width, height);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The top four bits give 0 to 15, so the grain runs from -8 to 7. All three channels
            // get the same grain, which changes the brightness of the pixel more than its hue.
            const int grain = int(seed >> 28) - 8;
            // Clamping keeps each channel in its own byte: 3 with a grain of -8 becomes 0, where a
            // plain subtraction would borrow from the channel above it.
            const auto channel
                = [&](int shift) { return quint32(std::clamp(int(line[x] >> shift & 0xFF) + grain, 0, 255)) << shift; };
            line[x] = 0xFF000000u | channel(16) | channel(8) | channel(0);
        }
    }
    return image;
}

// Bands of `rows` rows taken in turn from each picture: chunks of every packing side by side.
QImage interleaved(const std::vector<QImage> &pictures, int rows)
{
    // Size, format and bytes per line are taken from the first picture, so the others must have
    // the same ones. With three pictures and 150 rows, rows 0 to 149 come from the first, 150 to
    // 299 from the second, and row 450 starts again with the first.
    QImage image(pictures.front().size(), pictures.front().format());
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), pictures[std::size_t(y / rows) % pictures.size()].constScanLine(y),
            std::size_t(image.bytesPerLine()));
    return image;
}

// Collects the encoder's output in memory and, on request, plays a full disk. A write that would
// take the total past failAfter is refused whole and leaves bytes as it was; with failAfter at 0,
// the first write that has any data fails.
class MemorySink : public Sink
{
public:
    bool write(const void *data, std::size_t size) override
    {
        if (bytes.size() + qsizetype(size) > failAfter)
            return false;
        bytes.append(static_cast<const char *>(data), qsizetype(size));
        return true;
    }
    QByteArray bytes;
    qsizetype failAfter = std::numeric_limits<qsizetype>::max();
};

// The data of every IDAT, joined: the picture's zlib stream.
QByteArray imageData(const QByteArray &file)
{
    QByteArray stream;
    for (qsizetype at = 8; at + 12 <= file.size();) {
        const quint32 length = qFromBigEndian<quint32>(file.constData() + at);
        if (file.mid(at + 4, 4) == "IDAT")
            stream += file.mid(at + 8, length);
        at += 12 + qsizetype(length);
    }
    return stream;
}

// The zlib stream of every IDAT, inflated by zlib: false unless it ends, its check right, with
// the rows exactly and nothing after it.
bool strictStream(const QByteArray &file, qsizetype rows)
{
    QByteArray stream = imageData(file);
    QByteArray out(rows + 1, '\0');
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    const bool exact = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == uLong(rows);
    inflateEnd(&z);
    return exact;
}

// The zlib stream of every IDAT inflated, `rows` bytes at most.
QByteArray inflatedStream(const QByteArray &file, qsizetype rows)
{
    const QByteArray stream = imageData(file);
    QByteArray out(rows, '\0');
    uLongf made = uLongf(out.size());
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &made, reinterpret_cast<const Bytef *>(stream.constData()),
            uLong(stream.size()))
        != Z_OK)
        return {};
    out.truncate(qsizetype(made));
    return out;
}

// Byte i of a row filtered by `type`, from the PNG definition: a the byte a pixel to the left, b
// the one above, c above that left one (0 outside the picture).
int definedFilter(int type, int x, int a, int b, int c)
{
    switch (type) {
    case 1:
        return (x - a) & 0xFF;
    case 2:
        return (x - b) & 0xFF;
    case 3:
        return (x - (a + b) / 2) & 0xFF;
    case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return (x - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)) & 0xFF;
    }
    default:
        return x;
    }
}

// Photo-like rows with an alpha channel of their own grain.
QImage photoWithAlpha(int width, int height, quint32 seed)
{
    QImage image = photoPicture(width, height, seed).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            line[x] = (line[x] & 0xFFFFFFu) | quint32(std::clamp(200 + int(seed >> 27) - 16 + x % 40, 0, 255)) << 24;
        }
    }
    return image;
}

// The metadata chunks as the PNG standard and its extensions lay them out.
QByteArray iccpChunk(const QByteArray &profile, const QByteArray &stream)
{
    return chunk("iCCP", QByteArray("a profile\0\0", 11) + (stream.isNull() ? zlibOf(profile) : stream));
}
QByteArray xmpChunk(const QByteArray &xmp, bool compressed)
{
    return chunk("iTXt",
        QByteArray("XML:com.adobe.xmp\0", 18) + char(compressed ? 1 : 0) + QByteArray("\0en\0\0", 5)
            + (compressed ? zlibOf(xmp) : xmp));
}

} // namespace

Q_DECLARE_METATYPE(picunite::imagefiles::Metadata)

class TestPng : public QObject
{
    Q_OBJECT

private slots:

    void writerRoundTrip_data()
    {
        QTest::addColumn<QImage>("image");
        // The output against the rows' size (a filter byte and 3 or 4 bytes a pixel): within it
        // and a little over for stored blocks, well under for compressed ones.
        QTest::addColumn<double>("least");
        QTest::addColumn<double>("most");
        // 700 rows of 1801 bytes are 1,260,700 bytes, and the bound of 1.002 leaves some 2,500
        // more for block headers, chunk frames and the file's fixed parts. A ratio below 1 cannot
        // be had from noise without losing data.
        QTest::newRow("noise: stored blocks") << noisePicture(600, 700, 1) << 1.0 << 1.002;
        QTest::newRow("noise with alpha: stored blocks") << noisePicture(500, 600, 2, true) << 1.0 << 1.002;
        QTest::newRow("smooth: zlib") << smoothPicture(640, 1800) << 0.0 << 0.05;
        QTest::newRow("smooth with alpha: zlib") << smoothPicture(600, 900, true) << 0.0 << 0.1;
        QTest::newRow("photo-like: igzip") << photoPicture(800, 1200, 3) << 0.2 << 0.8;
        QTest::newRow("noise, smooth and photo chunks side by side")
            << interleaved({noisePicture(700, 2400, 4), smoothPicture(700, 2400), photoPicture(700, 2400, 5)}, 150)
            << 0.2 << 0.8;
        QTest::newRow("rows wider than a chunk")
            << interleaved({noisePicture(100000, 6, 6), smoothPicture(100000, 6)}, 1) << 0.3 << 0.8;
        QTest::newRow("asymmetric 6 x 5") << noisePicture(6, 5, 7) << 0.0 << 10.0;
        // The rows are just 4 bytes here, while signature, IHDR and IEND alone take 45, so the
        // ratio is well above 10 for any valid file. The wide bounds leave the small pictures to
        // the pixel comparison.
        QTest::newRow("one pixel") << noisePicture(1, 1, 8) << 0.0 << 100.0;
    }

    // Every kind of content, decoded by libpng (through Qt) and by zlib held strictly to the
    // stream, gives the pixels written; each chunk's packing shows in the size.
    void writerRoundTrip()
    {
        QFETCH(QImage, image);
        QFETCH(double, least);
        QFETCH(double, most);
        MemorySink sink;
        QVERIFY(writePng(image, sink, 8));
        const bool alpha = image.format() == QImage::Format_ARGB32;
        // The exact size of the unpacked stream: each row has a filter byte and 3 or 4 bytes a
        // pixel. It serves twice, as the length that strictStream insists on and as the base of
        // the ratio. The casts keep the product out of int.
        const qsizetype rows = qsizetype(image.height()) * (1 + qsizetype(image.width()) * (alpha ? 4 : 3));
        QVERIFY(strictStream(sink.bytes, rows));
        QImage back;
        QVERIFY(back.loadFromData(sink.bytes, "PNG"));
        // The loader may choose another format than the picture had. Both sides are converted
        // because difference() takes unequal formats for a failure, and here the pixels are what
        // counts.
        COMPARE_PICTURE(back.convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32));
        ReadOptions wide;
        // The table has a picture 100000 pixels wide, and readImage with its default limits
        // refuses one of 16385, as the refusals below expect.
        wide.limits = StreamLimits;
        const ReadResult ours = readImage(bytesOf(sink.bytes), {}, wide);
        QVERIFY(ours);
        COMPARE_PICTURE(
            ours.image.convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32));
        const double ratio = double(sink.bytes.size()) / double(rows);
        QVERIFY2(ratio >= least && ratio <= most, qPrintable(QString::number(ratio)));
    }

    // The EXIF, ICC profile and XMP of a PNG are read when asked for, by the whole-picture and
    // the band reader alike; a broken chunk is dropped and the picture read all the same.
    void metadataIsRead_data()
    {
        QTest::addColumn<QByteArray>("chunks"); // before the image data
        QTest::addColumn<Metadata>("expected");
        const Metadata camera = picunite::test::cameraMetadata(4, 3);
        const QByteArray all = iccpChunk(camera.icc, {}) + chunk("eXIf", camera.exif) + xmpChunk(camera.xmp, false);
        QTest::newRow("iCCP, eXIf and iTXt") << all << camera;
        QTest::newRow("XMP in a compressed iTXt, after another text")
            << chunk("iTXt", QByteArray("Comment\0\0\0\0\0hi", 14)) + xmpChunk(camera.xmp, true)
            << Metadata{{}, {}, camera.xmp};
        QTest::newRow("XMP in a zTXt, as libvips writes it")
            << chunk("zTXt", QByteArray("XML:com.adobe.xmp\0\0", 19) + zlibOf(camera.xmp))
            << Metadata{{}, {}, camera.xmp};
        QTest::newRow("eXIf after JPEG's \"Exif\\0\\0\"")
            << chunk("eXIf", QByteArray("Exif\0\0", 6) + camera.exif) << Metadata{camera.exif, {}, {}};
        QTest::newRow("iCCP whose stream is cut: dropped") << iccpChunk({}, zlibOf(camera.icc).left(100))
                + chunk("eXIf", camera.exif) << Metadata{camera.exif, {}, {}};
        QTest::newRow("iCCP that inflates past the cap: dropped")
            << iccpChunk(QByteArray(int(MaxIccBytes) + 1, 'x'), {}) << Metadata{};
        QByteArray badCrc = chunk("eXIf", camera.exif);
        badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 1);
        QTest::newRow("eXIf with a wrong CRC: dropped, as libpng drops it") << badCrc << Metadata{};
        QTest::newRow("iTXt of another key, and a keyword without its end")
            << chunk("iTXt", QByteArray("XML:com.adobe.xmq\0\0\0\0\0<x/>", 27))
                + chunk("iTXt", QByteArray("XML:com.adobe.xmp"))
            << Metadata{};
    }

    void metadataIsRead()
    {
        QFETCH(QByteArray, chunks);
        QFETCH(Metadata, expected);
        const QByteArray file = rgbFile(zlibOf(rawRgbRows()), chunks);
        ReadOptions asked;
        asked.metadata = true;
        const ReadResult whole = readImage(bytesOf(file), {}, asked);
        QVERIFY2(whole, qPrintable(whole.cause.text()));
        QCOMPARE(whole.metadata.exif, expected.exif);
        QVERIFY(whole.metadata.icc == expected.icc);
        QCOMPARE(whole.metadata.xmp, expected.xmp);
        const RowSourceOpen rows = openRowSource(bytesOf(file), StreamLimits);
        QVERIFY(rows.source);
        QCOMPARE(rows.source->metadata().exif, expected.exif);
        QVERIFY(rows.source->metadata().icc == expected.icc);
        QCOMPARE(rows.source->metadata().xmp, expected.xmp);
    }

    // The writer puts the metadata before the image data, the EXIF upright at the output's size,
    // whether the picture is written whole or by bands.
    void metadataIsWritten_data()
    {
        QTest::addColumn<bool>("byBands");
        QTest::newRow("whole") << false;
        QTest::newRow("by bands") << true;
    }

    void metadataIsWritten()
    {
        QFETCH(bool, byBands);
        const QImage picture = photoPicture(30, 20, 4);
        const Metadata camera = picunite::test::cameraMetadata(20, 30);
        QByteArray file;
        if (byBands) {
            QTemporaryDir dir;
            const QString name = dir.filePath(QStringLiteral("out.png"));
            Cause cause;
            auto sink = createRowSink(name, "png", 30, 20, 3780, 2, cause, camera);
            QVERIFY2(sink, qPrintable(cause.text()));
            QVERIFY(sink->write(picture.constBits(), picture.bytesPerLine(), 20) && sink->finish(false));
            QFile written(name);
            QVERIFY(written.open(QIODevice::ReadOnly));
            file = written.readAll();
        } else {
            MemorySink sink;
            QVERIFY(writePng(picture, sink, 2, -1, png::pngMetadataChunks(metadataForOutput(camera, 30, 20))));
            file = sink.bytes;
        }
        QVERIFY(file.indexOf("eXIf") < file.indexOf("IDAT") && file.indexOf("iCCP") < file.indexOf("IDAT"));
        ReadOptions asked;
        asked.metadata = true;
        const ReadResult back = readImage(bytesOf(file), {}, asked);
        QVERIFY2(back, qPrintable(back.cause.text()));
        COMPARE_PICTURE(back.image, picture);
        QCOMPARE(picunite::test::exifValue(back.metadata.exif, 0x0112), std::optional<quint32>(1));
        QCOMPARE(picunite::test::exifValue(back.metadata.exif, 0xA002), std::optional<quint32>(30));
        QCOMPARE(picunite::test::exifValue(back.metadata.exif, 0xA003), std::optional<quint32>(20));
        QVERIFY(back.metadata.icc == camera.icc);
        QCOMPARE(back.metadata.xmp, camera.xmp);
    }

    // --compression 0 to 9: every level gives the pixels in a stream zlib takes strictly, 0 as
    // stored blocks, 9 no larger than the adaptive default; in one chunk and in many.
    void compressionLevels_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QImage>("image");
        const QImage many = photoPicture(1301, 1200, 12); // past 4 MiB of rows: many chunks
        const QImage one = photoPicture(200, 150, 14);
        for (const int level : {0, 1, 2, 3, 6, 9})
            QTest::addRow("%d, many chunks", level) << level << many;
        for (const int level : {0, 2, 9})
            QTest::addRow("%d, one chunk", level) << level << one;
    }

    void compressionLevels()
    {
        QFETCH(int, level);
        QFETCH(QImage, image);
        MemorySink sink, adaptive;
        QVERIFY(writePng(image, sink, 4, level));
        QVERIFY(writePng(image, adaptive, 4));
        const qsizetype rows = qsizetype(image.height()) * (1 + qsizetype(image.width()) * 3);
        QVERIFY(strictStream(sink.bytes, rows));
        const ReadResult back = readImage(bytesOf(sink.bytes));
        QVERIFY2(back, qPrintable(back.cause.text()));
        COMPARE_PICTURE(back.image, image);
        if (level == 0)
            QVERIFY(sink.bytes.size() > rows);
        else
            QVERIFY(sink.bytes.size() < rows);
        if (level == 9)
            QVERIFY2(sink.bytes.size() <= adaptive.bytes.size(),
                qPrintable(QStringLiteral("%1 > %2").arg(sink.bytes.size()).arg(adaptive.bytes.size())));
    }

    void writerFiltersAsDefined_data()
    {
        QTest::addColumn<QImage>("image");
        // Widths that leave every tail after 32- and 16-byte vectors; one picture in one chunk,
        // one in many (each chunk's first row filtered against the chunk before).
        for (const int width : {1, 2, 5, 11, 21, 37, 100, 333})
            QTest::addRow("photo-like, %d pixels wide", width) << photoPicture(width, 60, quint32(width));
        for (const int width : {1, 3, 8, 13, 29, 250})
            QTest::addRow("photo-like with alpha, %d pixels wide", width) << photoWithAlpha(width, 60, quint32(width));
        QTest::newRow("smooth, 1023 pixels wide") << smoothPicture(1023, 40);
        QTest::newRow("photo-like in many chunks") << photoPicture(1301, 1200, 12);
        QTest::newRow("photo-like with alpha in many chunks") << photoWithAlpha(1100, 1100, 13);
    }

    // Each row of a compressed picture is filtered as PNG defines the filters, by the first of
    // the five whose bytes, read as signed, sum to the least.
    void writerFiltersAsDefined()
    {
        QFETCH(QImage, image);
        MemorySink sink;
        QVERIFY(writePng(image, sink, 8));
        const bool alpha = image.format() == QImage::Format_ARGB32;
        const int bpp = alpha ? 4 : 3;
        const qsizetype n = qsizetype(image.width()) * bpp;
        const QByteArray stream = inflatedStream(sink.bytes, qsizetype(image.height()) * (n + 1));
        QCOMPARE(stream.size(), qsizetype(image.height()) * (n + 1));
        std::vector<int> prior(std::size_t(n), 0);
        std::vector<int> raw(std::size_t(n), 0);
        std::vector<int> filtered[5];
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                int *p = raw.data() + qsizetype(x) * bpp;
                p[0] = int(line[x] >> 16 & 0xFF);
                p[1] = int(line[x] >> 8 & 0xFF);
                p[2] = int(line[x] & 0xFF);
                if (alpha)
                    p[3] = int(line[x] >> 24);
            }
            int best = 0;
            quint64 least = std::numeric_limits<quint64>::max();
            for (int type = 0; type < 5; ++type) {
                filtered[type].resize(std::size_t(n));
                quint64 sum = 0;
                for (qsizetype i = 0; i < n; ++i) {
                    const int a = i >= bpp ? raw[std::size_t(i - bpp)] : 0;
                    const int c = i >= bpp ? prior[std::size_t(i - bpp)] : 0;
                    const int v = definedFilter(type, raw[std::size_t(i)], a, prior[std::size_t(i)], c);
                    filtered[type][std::size_t(i)] = v;
                    sum += quint64(v < 128 ? v : 256 - v);
                }
                if (sum < least) {
                    least = sum;
                    best = type;
                }
            }
            const auto *row = reinterpret_cast<const uchar *>(stream.constData()) + qsizetype(y) * (n + 1);
            QCOMPARE(int(row[0]), best);
            for (qsizetype i = 0; i < n; ++i)
                if (int(row[1 + i]) != filtered[best][std::size_t(i)])
                    QFAIL(qPrintable(QStringLiteral("row %1, byte %2").arg(y).arg(i)));
            prior.swap(raw);
        }
    }

    // The encoder works on the process's pool and the caller: while one is alive and fed, the
    // process has no more threads than the pool gave it, so no thread of its own can fail to start.
    void writerStartsNoThreadOfItsOwn()
    {
        // Linux keeps one directory in /proc/self/task for each thread of the process, so the
        // number of entries is the number of threads at that moment.
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        const QImage image = photoPicture(700, 900, 11);
        MemorySink first;
        QVERIFY(writePng(image, first, 8)); // the pool is started by now
        const qsizetype before = threads();
        MemorySink fed;
        // The resolution is passed on from the image so that this output can be compared byte for
        // byte with what writePng made of the same image. The rows then come in two halves of 450,
        // with the count taken between them, while the encoder is alive and has work.
        PngEncoder encoder(fed, image.width(), image.height(), false, 8, image.dotsPerMeterX(), image.dotsPerMeterY());
        QVERIFY(encoder.addRows(reinterpret_cast<const quint32 *>(image.constScanLine(0)), image.bytesPerLine(), 450));
        QCOMPARE(threads(), before);
        QVERIFY(
            encoder.addRows(reinterpret_cast<const quint32 *>(image.constScanLine(450)), image.bytesPerLine(), 450));
        QVERIFY(encoder.finish());
        QCOMPARE(threads(), before);
        // Rows fed in pieces must give the same file as the whole picture at once, so neither the
        // size of the pieces nor the timing of the threads may show in the bytes.
        QCOMPARE(fed.bytes, first.bytes);
    }

    // A sink that fails part way stops the encoder with a failure, whichever thread met it.
    void writerStopsWhenTheSinkFails()
    {
        const QImage image = interleaved({noisePicture(900, 1600, 9), photoPicture(900, 1600, 10)}, 100);
        // The three limits fail at the first write, near the start and far into the data. The last
        // is sure to be met: half of the 1600 rows are noise, 800 * 2701 = 2,160,800 bytes that do
        // not compress, which is more than 2,000,000.
        for (const qsizetype failAfter : {qsizetype(0), qsizetype(100), qsizetype(2000000)}) {
            MemorySink whole;
            whole.failAfter = failAfter;
            QVERIFY(!writePng(image, whole, 8));
            MemorySink fed;
            fed.failAfter = failAfter;
            PngEncoder encoder(fed, image.width(), image.height(), false, 8);
            bool ok = true;
            // Stops at the first failure. With work done on other threads, the sink's refusal may
            // come back from a later addRows or not before finish, so the check below accepts
            // either, and calls finish only if all the rows were taken.
            for (int y = 0; y < image.height() && ok; y += 64)
                ok = encoder.addRows(reinterpret_cast<const quint32 *>(image.constScanLine(y)), image.bytesPerLine(),
                    std::min(64, image.height() - y));
            QVERIFY(!ok || !encoder.finish());
        }
    }
    void decodesEveryKind_data()
    {
        QTest::addColumn<int>("colourType");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("interlaced");
        QTest::addColumn<bool>("transparency");
        struct Type
        {
            int type;
            const char *name;
            std::vector<int> depths;
        };
        const Type types[] = {{PNG_COLOR_TYPE_GRAY, "grey", {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_RGB, "rgb", {8, 16}},
            {PNG_COLOR_TYPE_PALETTE, "indexed", {1, 2, 4, 8}}, {PNG_COLOR_TYPE_GRAY_ALPHA, "grey+alpha", {8, 16}},
            {PNG_COLOR_TYPE_RGB_ALPHA, "rgba", {8, 16}}};
        // The grey, RGB and indexed types have 11 depths between them with four variants each, the
        // two alpha types have 4 with two each: 44 + 8 = 52 rows.
        for (const Type &t : types)
            for (const int depth : t.depths)
                for (const bool interlaced : {false, true})
                    for (const bool transparency : {false, true}) {
                        if (transparency && (t.type & PNG_COLOR_MASK_ALPHA))
                            continue; // tRNS is for pictures without an alpha channel
                        QTest::addRow("%s %d-bit%s%s", t.name, depth, interlaced ? " interlaced" : "",
                            transparency ? " tRNS" : "")
                            << t.type << depth << interlaced << transparency;
                    }
    }

    // Every pixel from the public entry and from each decoder alone, against the oracle. 13 x 11
    // leaves partial Adam7 passes and rows that end inside a byte.
    void decodesEveryKind()
    {
        QFETCH(int, colourType);
        QFETCH(int, depth);
        QFETCH(bool, interlaced);
        QFETCH(bool, transparency);
        const Samples samples = makeSamples({colourType, depth, interlaced, transparency}, 13, 11, quint32(depth));
        const QByteArray file = encode(samples);
        QVERIFY(!file.isEmpty());
        const QImage expected = expectedImage(samples);

        const ReadResult read = readImage(bytesOf(file), QStringLiteral("x.png"));
        QVERIFY2(read, qPrintable(read.cause.text()));
        COMPARE_PICTURE(read.image, expected);
        const BothPaths both = decodeBoth(file);
        QVERIFY2(both.walkRefusal.isEmpty(), qPrintable(both.walkRefusal.text()));
        COMPARE_PICTURE(both.libpng.image, expected);
        QVERIFY(both.fast);
        COMPARE_PICTURE(both.fast->image, expected);
        COMPARE_PICTURE(both.streamed.image, expected);
    }

    void everyFilterOnEveryPixelWidth_data()
    {
        QTest::addColumn<int>("colourType");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("filter");
        // Filters work on bytes at the distance of one whole pixel, rounded up to at least 1 byte.
        // So 8-bit and 16-bit pictures give distances of 1, 2, 3, 4, 6 and 8, and 2-bit grey uses
        // 1 although a pixel is a quarter of that.
        const struct
        {
            int type, depth;
            const char *name;
        } kinds[] = {{PNG_COLOR_TYPE_GRAY, 8, "1 byte"}, {PNG_COLOR_TYPE_GRAY_ALPHA, 8, "2 bytes"},
            {PNG_COLOR_TYPE_RGB, 8, "3 bytes"}, {PNG_COLOR_TYPE_RGB_ALPHA, 8, "4 bytes"},
            {PNG_COLOR_TYPE_RGB, 16, "6 bytes"}, {PNG_COLOR_TYPE_RGB_ALPHA, 16, "8 bytes"},
            {PNG_COLOR_TYPE_GRAY, 2, "quarter byte"}};
        const struct
        {
            int flag;
            const char *name;
        } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"}, {PNG_FILTER_UP, "up"},
            {PNG_FILTER_AVG, "average"}, {PNG_FILTER_PAETH, "paeth"}};
        for (const auto &k : kinds)
            for (const auto &f : filters)
                QTest::addRow("%s a pixel, %s", k.name, f.name) << k.type << k.depth << f.flag;
    }

    // Each filter alone, so that each kernel is reached; 37 pixels leave a tail after the vectors.
    void everyFilterOnEveryPixelWidth()
    {
        QFETCH(int, colourType);
        QFETCH(int, depth);
        QFETCH(int, filter);
        Kind kind{colourType, depth};
        kind.filters = filter;
        const Samples samples = makeSamples(kind, 37, 9, 7);
        const QByteArray file = encode(samples);
        const BothPaths both = decodeBoth(file);
        QVERIFY2(both.walkRefusal.isEmpty(), qPrintable(both.walkRefusal.text()));
        const QImage expected = expectedImage(samples);
        QVERIFY(both.fast);
        COMPARE_PICTURE(both.fast->image, expected);
        COMPARE_PICTURE(both.libpng.image, expected);
    }

    // libpng's png_set_scale_16, used by the libpng path, and our own scaling on the fast path
    // both give round(v / 257) for every one of the 65536 values.
    void sixteenBitSamplesScaleToNearest_data()
    {
        QTest::addColumn<bool>("interlaced");
        QTest::newRow("progressive rows") << false;
        QTest::newRow("interlaced") << true;
    }

    void sixteenBitSamplesScaleToNearest()
    {
        QFETCH(bool, interlaced);
        // 256 x 256 is exactly 65536 pixels, one for each 16-bit value. The random samples are
        // then overwritten so that value v stands at (v % 256, v / 256), where the loop below
        // looks for it.
        Samples samples = makeSamples({PNG_COLOR_TYPE_GRAY, 16, interlaced}, 256, 256, 1);
        for (quint32 v = 0; v < 65536; ++v)
            samples.pixels[v] = {v};
        const QByteArray file = encode(samples);
        const BothPaths both = decodeBoth(file);
        QVERIFY(both.libpng);
        // A null pointer stands for a fast path that gave no answer, and is skipped. The green
        // channel is enough, since a grey picture has the same value in all three.
        for (const QImage *image : {&both.libpng.image, both.fast ? &both.fast->image : nullptr}) {
            if (!image)
                continue;
            for (quint32 v = 0; v < 65536; ++v) {
                const QRgb p = image->pixel(int(v % 256), int(v / 256));
                if (quint32(qGreen(p)) != quint32(qRound(v / 257.0)))
                    QFAIL(qPrintable(QStringLiteral("%1 became %2").arg(v).arg(qGreen(p))));
            }
        }
    }

    // The bound on how much image data must back the rows (deflate's 1032 : 1) leaves room for
    // the most compressible picture there is, one colour throughout, compressed as hard as zlib can.
    void mostCompressiblePictureStillDecodes()
    {
        Samples samples = makeSamples({PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_NONE}, 2048, 1024, 1);
        for (auto &pixel : samples.pixels)
            pixel = {0, 0, 0, 0};
        const QByteArray file = encode(samples);
        QVERIFY2(file.size() < 2048 * 1024 * 4 / 800, qPrintable(QString::number(file.size())));
        const ReadResult read = readImage(bytesOf(file));
        QVERIFY2(read, qPrintable(read.cause.text()));
        QCOMPARE(read.image.pixel(2047, 1023), 0u);
    }

    // Qt 6.4's reader gave stripes and heap memory here: 16-bit RGB whose tRNS colour is present.
    void sixteenBitRgbWithTransparencyIsExact()
    {
        const Samples samples = makeSamples({PNG_COLOR_TYPE_RGB, 16, false, true}, 61, 7, 3);
        const ReadResult read = readImage(bytesOf(encode(samples)));
        QVERIFY2(read, qPrintable(read.cause.text()));
        COMPARE_PICTURE(read.image, expectedImage(samples));
        QCOMPARE(qAlpha(read.image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(read.image.pixel(1, 0)), 255); // the key's low byte alone does not match
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Cause>("cause");
        const Cause truncated = causes::truncated();
        const Cause damaged = causes::damaged();
        const Cause unsupported = causes::unsupportedVariant();
        const Cause badHeader = causes::badHeader();

        const QByteArray valid = encode(makeSamples({PNG_COLOR_TYPE_RGB, 8}, 20, 20, 5));
        // indexOf finds the chunk's name, and the length field lies 4 bytes before it. From here,
        // +4 is the name and +8 the first byte of data; the cuts and changes below count from this
        // point.
        const qsizetype firstIdat = valid.indexOf("IDAT") - 4;
        QTest::newRow("cut after the signature") << valid.left(8) << truncated;
        QTest::newRow("cut inside IHDR") << valid.left(20) << truncated;
        QTest::newRow("cut inside the first IDAT") << valid.left(firstIdat + 20) << truncated;
        QTest::newRow("cut before IEND") << valid.left(valid.size() - 12) << truncated;
        QTest::newRow("cut inside IEND's CRC") << valid.left(valid.size() - 2) << truncated;

        // The size is given because the text holds a zero byte between keyword and value, where a
        // plain string would end.
        const QByteArray text = QByteArray("Comment\0hello", 13);
        QByteArray claims2GiB = chunk("tEXt", text);
        // A PNG length may be at most 2^31 - 1. 0x80000000 breaks that rule and makes the file
        // damaged, although it also reaches past the end. 0x7FFFFFF0 below is a legal length with
        // too few bytes behind it, so that file counts as truncated.
        qToBigEndian<quint32>(0x80000000u, claims2GiB.data());
        QTest::newRow("chunk claiming 2 GiB") << valid.left(firstIdat) + claims2GiB + valid.mid(firstIdat) << damaged;
        QByteArray claimsPastEnd = chunk("tEXt", text);
        qToBigEndian<quint32>(0x7FFFFFF0u, claimsPastEnd.data());
        QTest::newRow("chunk claiming nearly 2 GiB, past the end")
            << valid.left(firstIdat) + claimsPastEnd + valid.mid(firstIdat) << truncated;

        QByteArray badIdatCrc = valid;
        badIdatCrc[firstIdat + 8 + 3] = char(badIdatCrc[firstIdat + 8 + 3] ^ 0x10);
        QTest::newRow("CRC: IDAT payload changed") << badIdatCrc << damaged;
        QByteArray badHeaderCrc = valid;
        // Byte 16 is the highest byte of the width, so 20 becomes 16,777,236. That is also far too
        // wide, yet the expected cause is damage: the CRC is judged before the values it protects.
        badHeaderCrc[16] = char(badHeaderCrc[16] ^ 1); // the width
        QTest::newRow("CRC: IHDR") << badHeaderCrc << damaged;
        QByteArray badEndCrc = valid;
        badEndCrc[badEndCrc.size() - 1] = char(badEndCrc[badEndCrc.size() - 1] ^ 1);
        QTest::newRow("CRC: IEND") << badEndCrc << damaged;
        const QByteArray rgbStream = zlibOf(rawRgbRows());
        // An RGB picture can do without its PLTE, but the chunk is critical by name, so a wrong
        // CRC refuses the file. The same fault in an ancillary chunk is passed over, as
        // ignoredAsLibpngIgnoresIt_data has it.
        QByteArray badPalette = chunk("PLTE", QByteArray(6, '\0'));
        badPalette[badPalette.size() - 1] = char(badPalette[badPalette.size() - 1] ^ 1);
        QTest::newRow("CRC: PLTE of an RGB picture") << rgbFile(rgbStream, badPalette) << damaged;
        // The rows are complete without this IDAT, and with a right CRC its junk is ignored. The
        // chunk is still critical, so with a wrong CRC it refuses the file, whether it stands next
        // to the image data or apart from it.
        QByteArray badLaterIdat = chunk("IDAT", "junk");
        badLaterIdat[badLaterIdat.size() - 1] = char(badLaterIdat[badLaterIdat.size() - 1] ^ 1);
        QTest::newRow("CRC: IDAT past the rows, after a gap")
            << rgbFile(rgbStream, {}, chunk("tEXt", text) + badLaterIdat) << damaged;
        QTest::newRow("CRC: IDAT past the rows, next to them") << rgbFile(rgbStream, {}, badLaterIdat) << damaged;

        const QByteArray stream = zlibOf(rawRgbRows());
        QTest::newRow("IHDR 16385 wide") << Signature + header(16385, 1, 8, 2) + chunk("IDAT", stream)
                + chunk("IEND", {}) << causes::tooLarge(16385, 1, 16384);
        // At 4 bytes a pixel this size is more than a signed 64-bit number can hold, so it has to
        // be refused by its width and height, before anything is multiplied.
        QTest::newRow("IHDR 2^31-1 square, 40 bytes of data") << Signature + header(0x7FFFFFFF, 0x7FFFFFFF, 8, 6)
                + chunk("IDAT", stream) + chunk("IEND", {}) << causes::tooLarge(0x7FFFFFFF, 0x7FFFFFFF, 16384);
        // The size itself is just allowed, but the rows need 16384 * 65537 = 1,073,758,208 bytes.
        // At deflate's best, 1032 : 1, that takes over a million bytes of stream, so a few dozen
        // are refused before the picture is allocated.
        QTest::newRow("IHDR 16384 square RGBA, 40 bytes of data")
            << Signature + header(16384, 16384, 8, 6) + chunk("IDAT", stream) + chunk("IEND", {}) << truncated;
        QTest::newRow("IHDR zero wide") << Signature + header(0, 3, 8, 2) + chunk("IDAT", stream) + chunk("IEND", {})
                                        << badHeader;
        QTest::newRow("IHDR 16-bit indexed")
            << Signature + header(4, 3, 16, 3) + chunk("IDAT", stream) + chunk("IEND", {}) << badHeader;
        QTest::newRow("IHDR MNG filter method")
            << Signature + header(4, 3, 8, 2, 64) + chunk("IDAT", stream) + chunk("IEND", {}) << unsupported;
        // A capital first letter marks a chunk as critical: a reader that does not know it may not
        // go on. With a small one, as in tEXt, it would be passed over.
        QTest::newRow("unknown critical chunk") << rgbFile(stream, chunk("CRIT", "x")) << unsupported;
        QTest::newRow("no IHDR first") << Signature + chunk("tEXt", text) + header(4, 3, 8, 2) + chunk("IDAT", stream)
                + chunk("IEND", {}) << badHeader;
        QTest::newRow("indexed without PLTE")
            << Signature + header(4, 3, 8, 3) + chunk("IDAT", zlibOf(QByteArray(15, '\0'))) + chunk("IEND", {})
            << damaged;
        // The first ten bytes are too few for the rows, so the rest is needed and stands behind
        // another chunk, which the format forbids. An IDAT placed like this after the rows are
        // complete is ignored instead.
        QTest::newRow("IDATs apart") << rgbFile(
            stream.left(10), {}, chunk("tEXt", text) + chunk("IDAT", stream.mid(10)))
                                     << damaged;
        QTest::newRow("no IDAT") << Signature + header(4, 3, 8, 2) + chunk("IEND", {}) << damaged;
    }

    // Refused with the right cause by the public entry, before any decoding or allocation, and by
    // the band reader with the same cause.
    void refusals()
    {
        QFETCH(QByteArray, file);
        QFETCH(Cause, cause);
        const ReadResult read = readImage(bytesOf(file), QStringLiteral("x.png"));
        QVERIFY(!read);
        // Only the kind of cause is compared with the table. The band reader's cause is then
        // compared in full with the one from readImage, so both must report the same details.
        QCOMPARE(read.cause.id(), cause.id());
        if (const std::optional<Banded> banded = readBanded(file)) {
            QVERIFY(banded->image.isNull());
            QCOMPARE(banded->cause, read.cause);
        }
    }

    void streamsThatDoNotFitTheRows_data()
    {
        QTest::addColumn<QByteArray>("file");
        const QByteArray stream = zlibOf(rawRgbRows());
        // 38 bytes of rows where 39 are needed. The zlib stream itself is complete and its check
        // right; the shortfall shows up only when the rows are counted.
        QTest::newRow("stream a byte short of the rows") << rgbFile(zlibOf(rawRgbRows().chopped(1)));
        QTest::newRow("filter type 5") << rgbFile(zlibOf(rawRgbRows(5)));
        QTest::newRow("empty IDAT") << rgbFile({});
        QByteArray dictionary = stream;
        dictionary[1] = char(dictionary[1] | 0x20); // FDICT, FCHECK no longer valid either
        QTest::newRow("preset dictionary") << rgbFile(dictionary);
        // 4 x 3 interlaced: passes 1, 4, 5, 6 and 7 hold 4 + 4 + 7 + 14 + 13 = 42 bytes.
        const QByteArray interlacedHeader = header(4, 3, 8, 2, 0, 1);
        // 19 x 1 RGBA whose stream gives the 77 bytes of the row, then a distance too far back a
        // few codes on: igzip finds it while giving the row (it decodes ahead), and no byte of a
        // call that finds a fault is trusted, by any path (the band reader took the row once).
        QTest::newRow("fault a few codes past the rows") << Signature + header(19, 1, 8, 6)
                + chunk("IDAT",
                    QByteArray::fromHex(
                        "789c63726166e3e43923242a21fd5751455deb9981b199e53f7b27d7c5aa7e8121e133621392d36c73f28b4a"
                        "75abeb1a5b8cbb7a274c4e9b3967fe22bd15abd76dccddbe6bef813fc74e9e393ff7ea8ddbf79898541980"
                        "400044ac00115120820f44ac02111220a211444c0111df41841288e00011db41443d88a802110f98f682a8"
                        "33b8397740442588480511b3e066eb8388f720c208445205111340441388780c221898bc40e40110a10b22"
                        "c440c452b8d97220e22088100411da70abac4104d8575f4004d8944226b0397e70731682887210710b443c"
                        "01110120e208dc9b8e20e21c88c803118f40c43110910400ddcfca23"))
                + chunk("IEND", {});
        QTest::newRow("interlaced, a byte short")
            << Signature + interlacedHeader + chunk("IDAT", zlibOf(QByteArray(41, '\0'))) + chunk("IEND", {});
    }

    // The stream must give every row: every path refuses one that does not, with the same cause.
    void streamsThatDoNotFitTheRows()
    {
        QFETCH(QByteArray, file);
        const BothPaths both = decodeBoth(file);
        QVERIFY2(both.walkRefusal.isEmpty(), qPrintable(both.walkRefusal.text()));
        QVERIFY(both.fast);
        QVERIFY(!*both.fast);
        QVERIFY(!both.libpng);
        QCOMPARE(both.fast->cause, both.libpng.cause);
        QVERIFY(!both.streamed);
        QCOMPARE(both.streamed.cause, both.fast->cause);
        if (const std::optional<Banded> banded = readBanded(file)) {
            QVERIFY(banded->image.isNull());
            QCOMPARE(banded->cause, both.fast->cause);
        }
    }

    void ignoredAsLibpngIgnoresIt_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("clean"); // the same picture without the fault
        const QByteArray stream = zlibOf(rawRgbRows());
        const QByteArray clean = rgbFile(stream);
        const QByteArray text = QByteArray("Comment\0hello", 13);
        // Flips a bit in the last byte of a finished chunk, which is part of its CRC. The chunk
        // comes in by value, so the caller's copy stays whole.
        const auto spoiled = [](QByteArray c) {
            c[c.size() - 1] = char(c[c.size() - 1] ^ 1);
            return c;
        };
        QTest::newRow("CRC: ancillary chunk before the rows") << rgbFile(stream, spoiled(chunk("tEXt", text))) << clean;
        QTest::newRow("CRC: ancillary chunk after the rows")
            << rgbFile(stream, {}, spoiled(chunk("tEXt", text))) << clean;
        QTest::newRow("CRC: tRNS dropped, so the key is not applied")
            << rgbFile(stream, spoiled(chunk("tRNS", QByteArray::fromHex("00000007000e")))) << clean;
        QTest::newRow("stream a byte longer than the rows") << rgbFile(zlibOf(rawRgbRows() + 'x')) << clean;
        QTest::newRow("stream a row longer than the rows")
            << rgbFile(zlibOf(rawRgbRows() + rawRgbRows().left(13))) << clean;
        QTest::newRow("bytes after the stream, same IDAT") << rgbFile(stream + "junk") << clean;
        QTest::newRow("bytes after the stream, next IDAT") << rgbFile(stream, {}, chunk("IDAT", "junk")) << clean;
        QTest::newRow("IDAT after another chunk, past the rows")
            << rgbFile(stream, {}, chunk("tEXt", text) + chunk("IDAT", "junk")) << clean;
        // The last four bytes of a zlib stream are its Adler-32. The next row takes five away and
        // gives the first of them back in a second IDAT, so the deflate data ends in another chunk
        // and the check is still missing.
        QTest::newRow("Adler-32 missing") << rgbFile(stream.chopped(4)) << clean;
        QTest::newRow("Adler-32 missing, last IDAT a byte")
            << rgbFile(stream.chopped(5), {}, chunk("IDAT", stream.right(5).left(1))) << clean;
        QByteArray badAdler = stream;
        badAdler[badAdler.size() - 1] = char(badAdler[badAdler.size() - 1] ^ 1);
        QTest::newRow("Adler-32 wrong") << rgbFile(badAdler) << clean;
        QByteArray tail;
        // The unsigned state wraps on overflow, which is well defined. The 300 bytes lie behind
        // the rows in the stream, so the 150 chopped below, Adler-32 included, come off the noise
        // and leave the rows' codes whole.
        for (quint32 i = 0, v = 1; i < 300; ++i, v = v * 1103515245u + 12345u)
            tail += char(v >> 24); // noise: deflate keeps it as literals, past the rows' codes
        QByteArray cutTail = zlibOf(rawRgbRows() + tail);
        cutTail.chop(150);
        QTest::newRow("deflate data cut short past the rows") << rgbFile(cutTail) << clean;
        cutTail += QByteArray(8, '\xff');
        QTest::newRow("deflate data cut short past the rows, then junk") << rgbFile(cutTail) << clean;
        const QByteArray interlacedHeader = header(4, 3, 8, 2, 0, 1);
        QTest::newRow("stream without its end") << rgbFile(zlibUnended(rawRgbRows())) << clean;
        QTest::newRow("interlaced, stream without its end")
            << Signature + interlacedHeader + chunk("IDAT", zlibUnended(QByteArray(42, '\0'))) + chunk("IEND", {})
            << Signature + interlacedHeader + chunk("IDAT", zlibOf(QByteArray(42, '\0'))) + chunk("IEND", {});
        QTest::newRow("interlaced, a byte over")
            << Signature + interlacedHeader + chunk("IDAT", zlibOf(QByteArray(43, '\0'))) + chunk("IEND", {})
            << Signature + interlacedHeader + chunk("IDAT", zlibOf(QByteArray(42, '\0'))) + chunk("IEND", {});
    }

    // What libpng (and so libvips and ImageMagick) reads past: a dropped ancillary chunk, and
    // whatever comes after the rows' last byte. Every path gives the clean file's pixels.
    void ignoredAsLibpngIgnoresIt()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, clean);
        const ReadResult expected = readImage(bytesOf(clean), QStringLiteral("x.png"));
        QVERIFY(expected);
        const BothPaths both = decodeBoth(file);
        QVERIFY2(both.walkRefusal.isEmpty(), qPrintable(both.walkRefusal.text()));
        QVERIFY2(both.fast && *both.fast, qPrintable((both.fast ? both.fast->cause : Cause()).text()));
        QVERIFY2(both.libpng, qPrintable(both.libpng.cause.text()));
        COMPARE_PICTURE(both.fast->image, expected.image);
        COMPARE_PICTURE(both.libpng.image, expected.image);
        QVERIFY2(both.streamed, qPrintable(both.streamed.cause.text()));
        COMPARE_PICTURE(both.streamed.image, expected.image);
        if (const std::optional<Banded> banded = readBanded(file)) {
            QVERIFY2(!banded->image.isNull(), qPrintable(banded->cause.text()));
            COMPARE_PICTURE(banded->image, expected.image.convertToFormat(QImage::Format_ARGB32));
        }
    }

    // The passes' sizes as the stream must hold them: exactly 42 bytes make a 4 x 3 interlaced
    // picture (the refusals of one byte more or less are above).
    void interlacedPassSizes()
    {
        const QByteArray file
            = Signature + header(4, 3, 8, 2, 0, 1) + chunk("IDAT", zlibOf(QByteArray(42, '\0'))) + chunk("IEND", {});
        // All 42 bytes are zero, so wherever a pass begins, its filter byte is 0, a valid type,
        // and the pixels are black.
        const BothPaths both = decodeBoth(file);
        QVERIFY(both.fast && *both.fast);
        QVERIFY(both.libpng);
        COMPARE_PICTURE(both.fast->image, both.libpng.image);
    }

    // The same stream split over IDATs anywhere, one of them empty, decodes alike.
    void streamSplitAnywhere()
    {
        // Filter 2 adds the row above, so a byte lost or doubled at a split would spoil the rows
        // below it too.
        const QByteArray stream = zlibOf(rawRgbRows(2));
        const QByteArray whole = rgbFile(stream);
        const BothPaths reference = decodeBoth(whole);
        QVERIFY(reference.fast && *reference.fast);
        // Both ends are included: at cut 0 the first IDAT is empty as well, and at the full size
        // the last one is. In between, the split falls inside the 2-byte zlib header, inside the
        // deflate codes and inside the Adler-32.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            const QByteArray split = rgbFile(stream.left(cut), {}, chunk("IDAT", {}) + chunk("IDAT", stream.mid(cut)));
            const BothPaths both = decodeBoth(split);
            QVERIFY2(both.fast && *both.fast, qPrintable(QString::number(cut)));
            COMPARE_PICTURE(both.fast->image, reference.fast->image);
            COMPARE_PICTURE(both.libpng.image, reference.fast->image);
        }
    }

    void ancillaryChunksAsLibpngReadsThem_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("alpha00"); // the alpha of pixel (0, 0)
        const QByteArray stream = zlibOf(rawRgbRows());
        const QByteArray rgbKey = QByteArray::fromHex("00000007000e"); // pixel (0, 0) is 0, 7, 14
        // A key for RGB is three 16-bit samples, 6 bytes. These 8 begin with the right key, so a
        // reader that takes the first 6 without looking at the length would make pixel (0, 0)
        // transparent.
        const QByteArray key = rgbKey + QByteArray(2, '\0');
        QTest::newRow("tRNS keys pixel (0, 0)") << rgbFile(stream, chunk("tRNS", rgbKey)) << 0;
        QTest::newRow("tRNS of the wrong length ignored") << rgbFile(stream, chunk("tRNS", key)) << 255;
        // The first tRNS has 1 in every byte and does not match pixel (0, 0), while the second
        // would. An alpha of 255 shows that the first one counts.
        QTest::newRow("second tRNS ignored")
            << rgbFile(stream, chunk("tRNS", QByteArray(6, '\x01')) + chunk("tRNS", rgbKey)) << 255;
        QTest::newRow("PLTE after tRNS cancels it")
            << rgbFile(stream, chunk("tRNS", rgbKey) + chunk("PLTE", QByteArray(6, '\0'))) << 255;
        QTest::newRow("tRNS after the image data ignored") << rgbFile(stream, {}, chunk("tRNS", rgbKey)) << 255;
        // Palette entries are 3 bytes, so 4 bytes make no palette. The PLTE is dropped and the
        // tRNS after it still applies.
        QTest::newRow("PLTE of an odd length in RGB ignored")
            << rgbFile(stream, chunk("PLTE", QByteArray(4, '\0')) + chunk("tRNS", rgbKey)) << 0;
    }

    // Which PLTE and tRNS count is settled once, as libpng settles it, for both decoders.
    void ancillaryChunksAsLibpngReadsThem()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, alpha00);
        const BothPaths both = decodeBoth(file);
        QVERIFY2(both.walkRefusal.isEmpty(), qPrintable(both.walkRefusal.text()));
        QVERIFY(both.fast && *both.fast);
        QVERIFY2(both.libpng, qPrintable(both.libpng.cause.text()));
        COMPARE_PICTURE(both.fast->image, both.libpng.image);
        QCOMPARE(qAlpha(both.libpng.image.pixel(0, 0)), alpha00);
        QCOMPARE(both.libpng.image.pixel(1, 0) | 0xFF000000u, qRgb(21, 28, 35));
    }

    // libpng's warnings (here about a tRNS it ignores) and errors (a broken stream) never reach
    // standard error; the refusal is the report.
    void librariesStayQuiet()
    {
        const QByteArray stream = zlibOf(rawRgbRows());
        // Four bytes are the wrong length for an RGB key, which gives libpng something to warn
        // about while the picture still decodes.
        const QByteArray warned = rgbFile(stream, chunk("tRNS", "four"));
        QByteArray broken = stream;
        // The byte is changed before rgbFile computes the CRC, so the chunk walk finds nothing
        // wrong and the fault is left for libpng to meet in the stream.
        broken[4] = char(broken[4] ^ 0x55);
        const QByteArray failed = rgbFile(broken);
        const QByteArray chatter = standardErrorOf([&] {
            for (const QByteArray *file : {&warned, &failed}) {
                png::Layout layout;
                if (png::walkChunks(bytesOf(*file), layout, WindowLimits).isEmpty())
                    (void)png::decodeWithLibpng(bytesOf(*file), layout);
            }
        });
        QCOMPARE(chatter, QByteArray());
    }

    void vectorUnfilterMatchesDefinition_data()
    {
        QTest::addColumn<int>("bpp");
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("length");
        // 6 distances, 5 filters and 4 widths make 120 rows. The lengths are whole pixels, from a
        // single pixel, which has no left neighbour, up to 333 pixels for long runs through the
        // vector loop.
        for (const int bpp : {1, 2, 3, 4, 6, 8})
            for (int filter = 0; filter <= 4; ++filter)
                for (const int pixels : {1, 5, 16, 333})
                    QTest::addRow("%d bytes a pixel, filter %d, %d pixels", bpp, filter, pixels)
                        << bpp << filter << bpp * pixels;
    }

    // Random rows, so that every Paeth branch and every Average carry is taken.
    void vectorUnfilterMatchesDefinition()
    {
        QFETCH(int, bpp);
        QFETCH(int, filter);
        QFETCH(int, length);
        // Each row of the table starts its own sequence, and the state is at least 1001, so it
        // cannot be 0.
        quint32 state = quint32(bpp * 1000 + filter * 10 + length);
        for (int round = 0; round < 20; ++round) {
            std::vector<uchar> prior(static_cast<size_t>(length)), row(static_cast<size_t>(length));
            for (uchar &b : prior)
                b = uchar(nextRandom(state));
            for (uchar &b : row)
                b = uchar(nextRandom(state));
            // The kernels work in place, so the copy for the scalar version must be taken before
            // the first call. prior stands for a row above that has already been reversed, and
            // neither call may change it.
            std::vector<uchar> reference = row;
            QVERIFY(png::unfilterRow(uchar(filter), row.data(), prior.data(), row.size(), bpp));
            QVERIFY(png::unfilterRowScalar(uchar(filter), reference.data(), prior.data(), reference.size(), bpp));
            QCOMPARE(row, reference);
        }
    }

    void pairedRowsMatchTwoSingleRows_data()
    {
        QTest::addColumn<int>("bpp");
        QTest::addColumn<int>("upperFilter");
        QTest::addColumn<int>("lowerFilter");
        for (const int bpp : {1, 3, 4, 6})
            for (int upper = 0; upper <= 4; ++upper)
                for (int lower = 0; lower <= 4; ++lower)
                    QTest::addRow("%d bytes a pixel, filters %d then %d", bpp, upper, lower) << bpp << upper << lower;
    }

    // Two Paeth rows are reversed together, the lower a pixel behind the upper: the same bytes
    // as one row after the other, for every pairing of filters and rows of 1 to 97 pixels.
    void pairedRowsMatchTwoSingleRows()
    {
        QFETCH(int, bpp);
        QFETCH(int, upperFilter);
        QFETCH(int, lowerFilter);
        quint32 state = quint32(bpp * 100 + upperFilter * 10 + lowerFilter + 1);
        for (const int pixels : {1, 2, 3, 16, 97}) {
            const std::size_t length = std::size_t(bpp) * pixels;
            std::vector<uchar> prior(length), upper(length), lower(length);
            for (auto *bytes : {&prior, &upper, &lower})
                for (uchar &b : *bytes)
                    b = uchar(nextRandom(state));
            // The references are copied before anything is reversed. The scalar version then does
            // the two rows in order, and the lower one is given upperExpected as its row above:
            // filters refer to reversed bytes, not to the filtered ones in upper.
            std::vector<uchar> upperExpected = upper, lowerExpected = lower;
            QVERIFY(png::unfilterRowScalar(uchar(upperFilter), upperExpected.data(), prior.data(), length, bpp));
            QVERIFY(
                png::unfilterRowScalar(uchar(lowerFilter), lowerExpected.data(), upperExpected.data(), length, bpp));
            // The pair gets just the row above the upper one. For the lower row it must read bytes
            // of upper that this same call has already reversed, which is why the lower row runs
            // behind.
            QVERIFY(png::unfilterRowPair(
                uchar(upperFilter), upper.data(), uchar(lowerFilter), lower.data(), prior.data(), length, bpp));
            QCOMPARE(upper, upperExpected);
            QCOMPARE(lower, lowerExpected);
        }
    }

    // Every (a, b, c) through the vector Paeth kernel, three at a time in the bytes of one 3-byte
    // pixel whose left neighbour is made to come out as a.
    void paethPredictorForEveryInput()
    {
        std::vector<uchar> prior(6), row(6), expected(6);
        std::uint32_t n = 0;
        while (n < (1u << 24)) {
            for (int channel = 0; channel < 3; ++channel, ++n) {
                // 2^24 is one more than a multiple of 3, so the last round has two channels to
                // spare. They repeat the last input, and n ends past the limit and stops the loop.
                const std::uint32_t v = std::min(n, (1u << 24) - 1);
                const uchar a = uchar(v >> 16), b = uchar(v >> 8), c = uchar(v);
                prior[channel] = c;
                prior[3 + channel] = b;
                // With nothing to the left, the first pixel gets c added back, modulo 256: for a =
                // 5 and c = 200 the byte is 61, and 61 + 200 = 261 comes out as 5. The second
                // pixel's zero adds nothing, so its result is the prediction itself.
                row[channel] = uchar(a - c); // the first pixel's prediction is its byte above, c
                row[3 + channel] = 0;
            }
            expected = row;
            QVERIFY(png::unfilterRowScalar(4, expected.data(), prior.data(), 6, 3));
            QVERIFY(png::unfilterRow(4, row.data(), prior.data(), 6, 3));
            if (row != expected)
                QFAIL(qPrintable(QStringLiteral("inputs up to %1 differ").arg(n)));
        }
    }

    // The definition itself, worked by hand on two pixels of 3 bytes, for the cases that tell the
    // filters apart (Paeth's ties go to the left, then to the byte above).
    void scalarUnfilterByHand_data()
    {
        QTest::addColumn<int>("filter");
        QTest::addColumn<QByteArray>("prior");
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QByteArray>("expected");
        // Two rows of two pixels. The neighbours left of the first pixel count as zero, so Sub
        // leaves it as it is, Average adds half the byte above, and Paeth adds the byte above.
        const QByteArray above = QByteArray::fromHex("0a14c8"
                                                     "1e28f0");
        const QByteArray row = QByteArray::fromHex("010203"
                                                   "050607");
        QTest::newRow("none") << 0 << above << row << row;
        QTest::newRow("sub") << 1 << above << row
                             << QByteArray::fromHex("010203"
                                                    "06080a");
        QTest::newRow("up wraps") << 2 << above << row
                                  << QByteArray::fromHex("0b16cb"
                                                         "232ef7");
        // Third channel: the first pixel is 3 + 200 / 2 = 103, the second 7 + (103 + 240) / 2 = 7
        // + 171 = 178, or b2. The sum 343 does not fit a byte, so a kernel must keep the ninth
        // bit, and its half, 171.5, goes down.
        QTest::newRow("average rounds down") << 3 << above << row
                                             << QByteArray::fromHex("060c67"
                                                                    "1720b2");
        // Second pixel: a = 11 22 203 (first pixel), b = 30 40 240, c = 10 20 200: each picks b.
        QTest::newRow("paeth") << 4 << above << row
                               << QByteArray::fromHex("0b16cb"
                                                      "232ef7");
        // a = 18 21 5, b = 21 18 0, c = 20 20 0: a ties c and wins, b ties c and wins, a alone.
        QTest::newRow("paeth ties") << 4
                                    << QByteArray::fromHex("141400"
                                                           "151200")
                                    << QByteArray::fromHex("fe0105"
                                                           "010101")
                                    << QByteArray::fromHex("121505"
                                                           "131306");
    }

    // Holds the scalar version, the reference of the other kernel tests, to numbers worked out
    // apart from it, and the vector version to the same ones. In the first channel of the ties, a
    // + b - c = 18 + 21 - 20 = 19 lies 1 from both a and c; a is taken, and 18 + 1 gives 19, or 13
    // in hex.
    void scalarUnfilterByHand()
    {
        QFETCH(int, filter);
        QFETCH(QByteArray, prior);
        QFETCH(QByteArray, row);
        QFETCH(QByteArray, expected);
        for (const bool vector : {false, true}) {
            // A fresh copy for each version, since both overwrite the row they are given.
            QByteArray work = row;
            auto *data = reinterpret_cast<uchar *>(work.data());
            const auto *above = reinterpret_cast<const uchar *>(prior.constData());
            QVERIFY(vector ? png::unfilterRow(uchar(filter), data, above, 6, 3)
                           : png::unfilterRowScalar(uchar(filter), data, above, 6, 3));
            // Compared as hex, so that a failure prints readable digits in the form the table
            // uses.
            QCOMPARE(work.toHex(), expected.toHex());
        }
    }
};

// Runs the tests with a core application and no window system, so they also work on a machine
// without a display; QImage needs none.
QTEST_GUILESS_MAIN(TestPng)
#include "tst_png.moc"
