// TIFF and BigTIFF, read with libtiff and nothing else: every layout and kind of sample against the
// pixels worked out from the stored samples (or, for the colour spaces libtiff converts, against
// libtiff's own whole-picture RGBA reading); the band reader against the whole-picture reader on
// the same files, sound and broken; refusals by cause; no library chatter on standard error.

#include "imagefiles/core/causes.h"
#include "imagefiles/core/sizelimits.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "metadatafixtures.h"
#include "testsupport.h"

#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <vector>

using namespace picunite::imagefiles;

namespace {

// The samples of a fixture: sample `s` of pixel (x, y), as stored (floats as their bits).
using Samples = std::function<quint32(int x, int y, int s)>;

// How a fixture is stored. The defaults give an uncompressed 8-bit RGB file in strips, and the
// tests name only what differs. Designated initialisers must follow the order of declaration, so
// moving a field breaks the rows that use it.
struct Layout
{
    int photometric = PHOTOMETRIC_RGB;
    int samples = 3;
    int bits = 8;
    int compression = COMPRESSION_NONE;
    bool tiled = false;
    bool planar = false;
    // Not the same as 0: with -1 no ExtraSamples tag is written, while 0 writes one that calls the
    // sample unspecified. Readers treat the two differently.
    int extra = -1; // the ExtraSamples kind of the sample after the colours, when not negative
    const char *mode = "wl"; // TIFFOpen's: "wb" big-endian, "w8l" and "w8b" BigTIFF
    int orientation = ORIENTATION_TOPLEFT;
    // Has no effect on a tiled layout.
    int rowsPerStrip = 5;
    int predictor = PREDICTOR_NONE;
    // Three runs of equal length, one entry in each run for each value a sample can take: 3 * 16
    // entries for 4 bits. Empty means no tag.
    std::vector<quint16> colormap = {}; // red entries, then green, then blue
    int format = SAMPLEFORMAT_UINT;
};

// A file that cannot be opened gives an empty array, which the fixtures use as their sign of
// failure.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `count` pixels from x0 of row y (plane `plane`, or every sample when contiguous), packed as
// libtiff takes them: bytes, native 16-bit words, or bits most significant first; pixels past the
// picture's right edge are 0.
std::vector<uchar> packedRow(const Layout &l, int width, int y, int x0, int count, int plane, const Samples &sample)
{
    // Values are gathered first, one per sample, and packed afterwards. Contiguous rows hold the
    // samples of a pixel side by side; a planar row holds those of one plane.
    std::vector<quint32> values;
    for (int x = x0; x < x0 + count; ++x)
        for (int s = l.planar ? plane : 0; s < (l.planar ? plane + 1 : l.samples); ++s)
            values.push_back(x < width ? sample(x, y, s) : 0);
    // Rounded up to whole bytes: 37 samples of 12 bits are 444 bits, 55.5 bytes, so 56. The bytes
    // start at zero, which also fills the unused bits at the end.
    std::vector<uchar> bytes((values.size() * std::size_t(l.bits) + 7) / 8);
    // On a little-endian machine 0x123456 is laid down as 56 34 12, on a big-endian one as 12 34
    // 56. libtiff swaps for the file's own order.
    if (l.bits == 24) { // the machine's order, as libtiff takes 24-bit samples
        for (std::size_t i = 0; i < values.size(); ++i)
            for (std::size_t b = 0; b < 3; ++b)
                bytes[i * 3 + b] = uchar(values[i] >> (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 8 * b : 16 - 8 * b));
        return bytes;
    }
    if (l.bits == 16 || l.bits == 32) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Cut to 16 bits before copying, as taking the first two bytes of the 32-bit value
            // would pick the wrong half on a big-endian machine.
            const quint16 word = quint16(values[i]);
            std::memcpy(&bytes[i * std::size_t(l.bits / 8)],
                l.bits == 16 ? static_cast<const void *>(&word) : static_cast<const void *>(&values[i]),
                std::size_t(l.bits / 8));
        }
        return bytes;
    }
    // Serves the remaining depths, 8 bits included. Samples follow each other without gaps: the
    // 12-bit values 0xABC and 0xDEF become AB CD EF.
    std::size_t bit = 0;
    for (const quint32 v : values)
        for (int b = l.bits - 1; b >= 0; --b, ++bit)
            if (v >> b & 1)
                bytes[bit / 8] |= uchar(0x80 >> (bit % 8));
    return bytes;
}

// A TIFF as libtiff writes it, in strips of `rowsPerStrip` rows or tiles of 16 x 16.
QByteArray tiffOf(const Layout &l, int width, int height, const Samples &sample)
{
    // Writes `sample` through libtiff in the given layout and returns the file's bytes, or an
    // empty array when opening or writing fails. The same function passed to expectedOf gives the
    // pixels to expect.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.tif"));
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), l.mode);
    if (!tiff)
        return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, l.format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, l.orientation);
    // The predictor belongs to the compression method, and libtiff knows the tag only once a
    // method that has one is set, so it must follow Compression.
    if (l.predictor != PREDICTOR_NONE)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
    if (l.extra >= 0) {
        const quint16 kinds[] = {quint16(l.extra)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (!l.colormap.empty()) {
        // One array serves for the three tables: with 48 entries red starts at 0, green at 16 and
        // blue at 32.
        const std::size_t n = l.colormap.size() / 3;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, l.colormap.data(), l.colormap.data() + n, l.colormap.data() + 2 * n);
    }
    // Without this tag YCbCr counts as subsampled 2 x 2, and rows holding three full samples a
    // pixel would be read wrongly.
    if (l.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    // Planar files store each sample as a picture of its own, written one after the other;
    // contiguous files are written in one pass.
    const int planes = l.planar ? l.samples : 1;
    bool written = true;
    if (l.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        for (int s = 0; s < planes; ++s)
            for (int ty = 0; ty < height; ty += 16)
                for (int tx = 0; tx < width; tx += 16) {
                    // A tile is put together from sixteen packed rows, each padded to sixteen
                    // pixels by packedRow, so that edge tiles have full size too.
                    std::vector<uchar> tile;
                    for (int y = ty; y < ty + 16; ++y) {
                        // Below the picture a width of 0 makes packedRow give padding alone,
                        // without asking `sample` for pixels that do not exist.
                        const std::vector<uchar> row = y < height ? packedRow(l, width, y, tx, 16, s, sample)
                                                                  : packedRow(l, 0, 0, 0, 16, s, sample);
                        tile.insert(tile.end(), row.begin(), row.end());
                    }
                    // Once a write has failed the later ones are skipped, and `written` stays
                    // false to the end.
                    written = written && TIFFWriteTile(tiff, tile.data(), quint32(tx), quint32(ty), 0, quint16(s)) >= 0;
                }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
        // Plane by plane and downwards, since compressed strips can only be written in sequence.
        for (int s = 0; s < planes; ++s)
            for (int y = 0; y < height; ++y) {
                std::vector<uchar> row = packedRow(l, width, y, 0, width, s, sample);
                written = written && TIFFWriteScanline(tiff, row.data(), quint32(y), quint16(s)) >= 0;
            }
    }
    // Writes the directory. The file is read back only after this.
    TIFFClose(tiff);
    return written ? readAll(path) : QByteArray();
}

// What a reader must give for `l`'s samples, worked out as the rules say: signed samples are first
// offset to unsigned (-2^(n-1) is 0), and 24- and 32-bit ones cut to their top 8 bits; an n-bit
// value v is then round(v * 255 / (2^n - 1)); associated alpha a makes each colour
// round(c * 255 / a), at most 255, and nothing where a is 0; min-is-white counts down from white;
// CMYK as libtiff's RGBA interface makes 8-bit CMYK, (255 - k) * (255 - c) / 255 truncated; a
// palette of 16-bit entries narrowed by its top 8 bits; the one sample after grey or RGB with no
// ExtraSamples is straight alpha.
QImage expectedOf(const Layout &l, int width, int height, const Samples &stored)
{
    // Samples of 24 and 32 bits are judged by their top 8 bits, so from here on they count as
    // 8-bit ones. Depths up to 16 keep their full range.
    const int domainBits = l.bits > 16 ? 8 : l.bits;
    const Samples sample = [&](int x, int y, int s) {
        quint32 v = stored(x, y, s);
        // Flipping the sign bit shifts the range so that the smallest value becomes 0: at 8 bits
        // -128 (0x80) becomes 0 and -1 (0xFF) becomes 127.
        if (l.format == SAMPLEFORMAT_INT)
            v ^= quint32(1) << (l.bits - 1);
        return v >> (l.bits - domainBits);
    };
    const double max = std::pow(2.0, domainBits) - 1;
    // Rounds to the nearest: at 16 bits 128 gives 0.498 and so 0, while 129 gives 0.502 and so 1.
    auto byte = [&](double v) { return int(std::lround(v * 255.0 / max)); };
    // Also the index of the first sample after the colours, which is where alpha is looked for.
    const int colours = l.photometric == PHOTOMETRIC_RGB ? 3 : l.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
    const bool greyOrRgb = l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_MINISBLACK
        || l.photometric == PHOTOMETRIC_MINISWHITE;
    // A tag that says alpha decides at once. Without a tag there must be exactly one sample more
    // than the colours; a tag that says unspecified leaves the picture opaque.
    const bool alpha = l.extra == EXTRASAMPLE_ASSOCALPHA || l.extra == EXTRASAMPLE_UNASSALPHA
        || (l.extra < 0 && greyOrRgb && l.samples == colours + 1);
    const bool associated = l.extra == EXTRASAMPLE_ASSOCALPHA;
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double a = alpha ? sample(x, y, colours) : max;
            // With alpha 0 there is no colour to recover, and the division in `channel` would be
            // by zero. The pixel becomes transparent black.
            if (associated && a == 0) {
                image.setPixel(x, y, 0);
                continue;
            }
            // Undoes the multiplication by alpha: a colour of 100 under an alpha of 200 is 127.5
            // and so 128. Noise often gives a colour larger than its alpha, which the cap brings
            // to 255.
            auto channel = [&](int s) {
                const double v = sample(x, y, s);
                return associated ? std::min(255, int(std::lround(v * 255.0 / a))) : byte(v);
            };
            int r = 0, g = 0, b = 0;
            switch (l.photometric) {
            case PHOTOMETRIC_MINISWHITE:
                // Turned round before scaling, in the sample's full range, so that there is one
                // rounding and not two.
                r = g = b = byte(max - sample(x, y, 0));
                break;
            case PHOTOMETRIC_MINISBLACK:
                r = g = b = channel(0);
                break;
            case PHOTOMETRIC_RGB:
                r = channel(0), g = channel(1), b = channel(2);
                break;
            case PHOTOMETRIC_PALETTE: {
                const std::size_t n = l.colormap.size() / 3, i = sample(x, y, 0);
                // Judged over the whole table: only if each entry is below 256 are they taken as
                // 8-bit values. A single larger entry makes them 16-bit, and a 129 among those
                // becomes 0.
                const bool eightBit = std::all_of(l.colormap.begin(), l.colormap.end(), [](int v) { return v < 256; });
                auto entry = [&](std::size_t at) { return eightBit ? int(l.colormap[at]) : l.colormap[at] >> 8; };
                r = entry(i), g = entry(n + i), b = entry(2 * n + i);
                break;
            }
            case PHOTOMETRIC_SEPARATED: {
                // For c = 100 and k = 50 this is 205 * 155 / 255 = 124.6, truncated to 124. The
                // order of the integer operations matters, as dividing earlier would lose more.
                const int k = 255 - byte(sample(x, y, 3));
                r = k * (255 - byte(sample(x, y, 0))) / 255;
                g = k * (255 - byte(sample(x, y, 1))) / 255;
                b = k * (255 - byte(sample(x, y, 2))) / 255;
                break;
            }
            default:
                break;
            }
            // Alpha itself is scaled like an ordinary sample, even where the colours were divided
            // by it.
            image.setPixel(x, y, qRgba(r, g, b, alpha ? byte(a) : 255));
        }
    return image;
}

// Orientation 3 shows the stored picture turned half round, 6 turned a quarter clockwise.
QImage turned(const QImage &stored, int orientation)
{
    // A quarter turn swaps the sides: 37 x 21 becomes 21 x 37, with the stored bottom left pixel
    // (0, 20) at the top left. Each value other than 6 is treated as 3.
    const int w = stored.width(), h = stored.height();
    QImage image(orientation == 6 ? h : w, orientation == 6 ? w : h, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, orientation == 6 ? stored.pixel(y, h - 1 - x) : stored.pixel(w - 1 - x, h - 1 - y));
    return image;
}

// Hashed noise within `bits`, with 0 and the largest value in the first two columns.
Samples noise(int bits)
{
    // The value depends on x, y and s alone, with no state. The fixture and its expected picture
    // can thus ask separately and get the same numbers, and adding a sample does not change the
    // ones before it.
    return [bits](int x, int y, int s) -> quint32 {
        // 32 bits is a case of its own because shifting a 32-bit value by 32 is undefined.
        const quint32 max = bits >= 32 ? 0xFFFFFFFFu : (quint32(1) << bits) - 1;
        // The extremes appear in each row and in each sample. In a picture with alpha the first
        // column is therefore fully transparent and the second fully opaque.
        if (x < 2)
            return x == 0 ? 0 : max;
        // The products wrap around at 2^32, which is well defined for unsigned numbers. The steps
        // below spread the high bits into the low ones, which are the ones kept for small depths.
        quint32 h = quint32(x) * 73856093u ^ quint32(y) * 19349663u ^ quint32(s + 1) * 83492791u;
        h ^= h >> 13;
        h *= 0x5BD1E995u;
        h ^= h >> 15;
        return h & max;
    };
}

// libtiff's own reading of a whole picture through its RGBA interface, top row first, opaque.
QImage libtiffRgba(const QByteArray &file)
{
    // Gives the expected picture where the conversion is libtiff's own affair. Null is returned
    // when libtiff refuses the file, which kinds() then reports as a broken fixture.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.tif"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return {};
    out.close();
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return {};
    // TIFFGetField takes its pointers as variable arguments without a type check, so these must
    // have the 32-bit type libtiff stores for the two tags.
    quint32 width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<quint32> raster(std::size_t(width) * height);
    // Asks for the top row first, where the plain call starts from the bottom, and turns a picture
    // stored in orientation 3. The final 1 makes libtiff stop at the first error instead of
    // returning a picture with gaps.
    const bool read = TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(tiff);
    if (!read)
        return {};
    QImage image(int(width), int(height), QImage::Format_ARGB32);
    for (int y = 0; y < int(height); ++y)
        for (int x = 0; x < int(width); ++x) {
            const quint32 v = raster[std::size_t(y) * width + std::size_t(x)];
            // The raster's alpha is dropped and replaced by 0xFF, so this helper is of no use for
            // checking alpha.
            image.setPixel(x, y, qRgb(int(TIFFGetR(v)), int(TIFFGetG(v)), int(TIFFGetB(v))));
        }
    return image;
}

// YCbCr subsampled 2 x 2, each block of four luma samples stored before its Cb and Cr, in strips
// of two rows, LZW-compressed.
QByteArray ycbcrOf(int width, int height, const std::function<std::array<int, 6>(int bx, int by)> &block)
{
    // `block` gives the four luma samples of a 2 x 2 block row by row, then Cb and Cr. Width and
    // height must be even, as the loops count whole blocks.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("y.tif"));
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "wl");
    if (!tiff)
        return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // Two rows to a strip make a strip one row of blocks, so the block row can serve as the
    // strip's number below.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    bool written = true;
    for (int by = 0; by < height / 2; ++by) {
        std::vector<uchar> strip;
        // For a width of 6 a strip is three blocks of six bytes, 18 in all, against 36 bytes
        // without subsampling.
        for (int bx = 0; bx < width / 2; ++bx)
            for (const int v : block(bx, by))
                strip.push_back(uchar(v));
        written = written && TIFFWriteEncodedStrip(tiff, quint32(by), strip.data(), tmsize_t(strip.size())) >= 0;
    }
    TIFFClose(tiff);
    return written ? readAll(path) : QByteArray();
}

// LogLuv or LogL as libtiff's SGILog codec writes it from floats: 37 x 21 in strips of 5 rows, XYZ
// (or Y) from 0 to a little over 1.
QByteArray logLuvOf(int photometric, int compression)
{
    // The caller's combination of photometric and compression decides the stored form; the floats
    // handed to libtiff are made in the same way for each.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("l.tif"));
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "wl");
    if (!tiff)
        return {};
    const int width = 37, height = 21, samples = photometric == PHOTOMETRIC_LOGL ? 1 : 3;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    // Tells the codec that the rows handed to it are floats. It is a setting of the SGILog codec
    // and not a tag in the file, so the compression has to be set before it.
    TIFFSetField(tiff, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5);
    bool written = true;
    std::vector<float> row(std::size_t(width) * samples);
    for (int y = 0; y < height; ++y) {
        // The remainder is at most 22, so the values run from 0 to 22 / 20 = 1.1, a little past
        // white.
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = float((y * 31 + int(i) * 7) % 23) / 20.0f;
        written = written && TIFFWriteScanline(tiff, row.data(), quint32(y), 0) >= 0;
    }
    TIFFClose(tiff);
    return written ? readAll(path) : QByteArray();
}

// Takes ints so that bytes such as 0xFF can be listed without a cast; each is cut to its low 8
// bits. The overload further down, for a QByteArray, makes a Bytes instead.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int v : values)
        bytes += char(v);
    return bytes;
}

// Writes the low byte first whatever the machine, so negative numbers can be given either as such
// or as their bits, 0x8000 for -32768.
QByteArray le16s(std::initializer_list<int> words)
{
    QByteArray bytes;
    for (const int w : words)
        bytes += bytesOf({char(w & 0xFF), char((w >> 8) & 0xFF)});
    return bytes;
}

// Low byte first on each machine, like le16s. It takes unsigned words because values such as
// 0x80000000 do not fit an int.
QByteArray le32s(std::initializer_list<quint32> words)
{
    QByteArray bytes;
    for (const quint32 w : words)
        bytes += bytesOf({int(w & 0xFF), int((w >> 8) & 0xFF), int((w >> 16) & 0xFF), int(w >> 24)});
    return bytes;
}

// Copies the bytes as they lie in memory, so they suit the little-endian files of handMade when
// the test runs on a little-endian machine.
QByteArray doubles(std::initializer_list<double> values)
{
    QByteArray bytes;
    for (const double v : values)
        bytes += QByteArray(reinterpret_cast<const char *>(&v), sizeof v);
    return bytes;
}

// In the machine's byte order, as with `doubles`.
QByteArray floats(std::initializer_list<float> values)
{
    QByteArray bytes;
    for (const float v : values)
        bytes += QByteArray(reinterpret_cast<const char *>(&v), sizeof v);
    return bytes;
}

// A little-endian TIFF of one strip, written by hand for the kinds libtiff's writer refuses to
// make. `sampleFormat` 1 is unsigned integers, 3 IEEE floats; `extraSamples` is written when not
// negative, and a private tag when `privateTag` is set.
QByteArray handMade(int width, int height, int samples, int bits, int sampleFormat, int photometric,
    const QByteArray &pixels, int extraSamples = -1, int compression = 1, bool privateTag = false)
{
    // One directory entry. Type 3 is SHORT with 2 bytes a value and type 4 is LONG with 4;
    // handMade uses no other types.
    struct Entry
    {
        quint16 tag;
        quint16 type;
        QList<quint32> values;
    };
    // TIFF wants entries in ascending order of tag, and they are written as listed. That is why
    // 338 is added before 339 and the private tag 65000 last. The strip offset of 8 puts the
    // pixels right after the header.
    QList<Entry> entries{{256, 4, {quint32(width)}}, {257, 4, {quint32(height)}},
        {258, 3, QList<quint32>(samples, quint32(bits))}, {259, 3, {quint32(compression)}},
        {262, 3, {quint32(photometric)}}, {273, 4, {8}}, {277, 3, {quint32(samples)}}, {278, 4, {quint32(height)}},
        {279, 4, {quint32(pixels.size())}}, {284, 3, {1}}};
    // Describes one extra sample whatever `samples` says. The sizes are not checked against
    // `pixels` either, which lets a test claim far more than the file holds.
    if (extraSamples >= 0)
        entries.append({338, 3, {quint32(extraSamples)}});
    entries.append({339, 3, QList<quint32>(samples, quint32(sampleFormat))});
    if (privateTag)
        entries.append({65000, 3, {1}});
    auto le32 = [](quint32 v) {
        return bytesOf({char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)});
    };
    // The length is spelled out because the fourth byte is zero, and a plain literal would end
    // before it.
    QByteArray bytes = QByteArray("II*\0", 4);
    // The directory follows the pixels: five 16-bit samples take 10 bytes, which puts it at 18.
    const quint32 ifdAt = quint32(8 + pixels.size());
    bytes += le32(ifdAt);
    bytes += pixels;
    QByteArray ifd = le16s({int(entries.size())});
    QByteArray spill;
    // Values too long for their entry come after the directory: 2 bytes of count, 12 for each
    // entry and 4 for the next directory's offset. With the directory at 18 and 11 entries this is
    // 18 + 2 + 132 + 4 = 156.
    const quint32 spillAt = ifdAt + 2 + 12 * quint32(entries.size()) + 4;
    for (const Entry &e : entries) {
        ifd += le16s({e.tag, e.type});
        ifd += le32(quint32(e.values.size()));
        QByteArray data;
        for (const quint32 v : e.values)
            data += e.type == 3 ? le16s({int(v)}) : le32(v);
        // Up to four bytes stay in the entry, left-aligned; longer data goes to the spill area and
        // leaves its offset. BitsPerSample is 4 bytes for two samples and fits, and 6 bytes for
        // three, which does not.
        if (data.size() <= 4) {
            ifd += data.leftJustified(4, '\0');
        } else {
            ifd += le32(spillAt + quint32(spill.size()));
            spill += data;
        }
    }
    // An offset of 0 ends the chain of directories.
    ifd += le32(0);
    return bytes + ifd + spill;
}

// The first directory's entry for `tag` in a classic little-endian TIFF: its offset in the file.
qsizetype entryOf(const QByteArray &file, quint16 tag)
{
    // Reads the directory's offset from byte 4, then walks the 12-byte entries. Returns -1 when
    // the tag is missing; the two callers below do not test for that, so the tag must be in the
    // file they are given.
    const auto *p = reinterpret_cast<const uchar *>(file.constData());
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(p + 4));
    const int count = qFromLittleEndian<quint16>(p + ifd);
    for (int i = 0; i < count; ++i) {
        const qsizetype entry = ifd + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(p + entry) == tag)
            return entry;
    }
    return -1;
}

// Value `index` of `tag` (SHORT or LONG) set to `value`, in place or where the entry points.
QByteArray withValue(QByteArray file, quint16 tag, int index, quint32 value)
{
    // Works on its own copy, so one sound fixture can serve for several faults.
    const qsizetype entry = entryOf(file, tag);
    auto *p = reinterpret_cast<uchar *>(file.data());
    // Type 3 is SHORT. libtiff picks the type when it writes the file, so the width of a value is
    // read here and not assumed.
    const int size = qFromLittleEndian<quint16>(p + entry + 2) == 3 ? 2 : 4;
    const quint32 count = qFromLittleEndian<quint32>(p + entry + 4);
    // Values that fit in four bytes lie in the entry at its byte 8, where longer lists keep an
    // offset. Six LONG byte counts take 24 bytes, so the third is found 8 bytes past that offset.
    const qsizetype at = (count * quint32(size) <= 4 ? entry + 8 : qsizetype(qFromLittleEndian<quint32>(p + entry + 8)))
        + index * size;
    if (size == 2)
        qToLittleEndian(quint16(value), p + at);
    else
        qToLittleEndian(value, p + at);
    return file;
}

// The entry of `tag` pointing its values at `offset`.
QByteArray withValuesAt(QByteArray file, quint16 tag, quint32 offset)
{
    // Changes the offset and leaves type and count alone, so the reader takes as many values as
    // before from the wrong place. This only makes sense for a tag whose values lie outside its
    // entry.
    qToLittleEndian(offset, reinterpret_cast<uchar *>(file.data()) + entryOf(file, tag) + 8);
    return file;
}

// A BigTIFF's RowsPerStrip entry made a LONG8 of 2^40.
QByteArray withBigRowsPerStrip(QByteArray file, bool bigEndian)
{
    auto *p = reinterpret_cast<uchar *>(file.data());
    auto u16 = [&](qsizetype at) {
        return bigEndian ? qFromBigEndian<quint16>(p + at) : qFromLittleEndian<quint16>(p + at);
    };
    auto u64 = [&](qsizetype at) {
        return bigEndian ? qFromBigEndian<quint64>(p + at) : qFromLittleEndian<quint64>(p + at);
    };
    // BigTIFF keeps the directory's offset at byte 8, counts entries in 8 bytes and gives each
    // entry 20: tag, type, an 8-byte count and an 8-byte value at byte 12.
    const qsizetype ifd = qsizetype(u64(8));
    const quint64 count = u64(ifd);
    for (quint64 i = 0; i < count; ++i) {
        const qsizetype entry = ifd + 8 + 20 * qsizetype(i);
        if (u16(entry) != TIFFTAG_ROWSPERSTRIP)
            continue;
        // 2^40 does not fit in 32 bits, so a reader that cuts the value down is left with 0. The
        // count stays 1, and as a LONG8 fits in the entry nothing else has to move.
        const quint64 rows = quint64(1) << 40;
        if (bigEndian) {
            qToBigEndian(quint16(TIFF_LONG8), p + entry + 2);
            qToBigEndian(rows, p + entry + 12);
        } else {
            qToLittleEndian(quint16(TIFF_LONG8), p + entry + 2);
            qToLittleEndian(rows, p + entry + 12);
        }
    }
    return file;
}

// An image from its pixels listed top row first, as straight ARGB.
QImage picture(int width, int height, std::initializer_list<QRgb> pixels)
{
    // The list must hold width * height pixels, since the loop takes one for each place without
    // looking for the end.
    QImage image(width, height, QImage::Format_ARGB32);
    auto it = pixels.begin();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, *it++);
    return image;
}

Bytes bytesOf(const QByteArray &data)
{
    return Bytes(reinterpret_cast<const uchar *>(data.constData()), std::size_t(data.size()));
}

// Uses the reader's own default options, so these files go through the path of a plain call.
ReadResult readWhole(const QByteArray &file)
{
    return readImage(bytesOf(file));
}

// LeftWhole is not an error: the band reader has no source and gives no cause, which means the
// file has to be read as a whole picture.
enum class Banded { Read, Refused, LeftWhole };

// Every row of `file` through the band reader, `band` rows at a time, as ARGB32; `cause` is the
// refusal.
Banded readInBands(const QByteArray &file, int band, QImage &image, Cause &cause, const SizeLimits &limits)
{
    // The limits are passed in by the caller, because tests that compare refusals by size need
    // both readers to apply the same ones.
    RowSourceOpen opened = openRowSource(bytesOf(file), limits);
    if (!opened.source) {
        cause = opened.cause;
        return cause.isEmpty() ? Banded::LeftWhole : Banded::Refused;
    }
    RowSource &source = *opened.source;
    image = QImage(source.width(), source.height(), QImage::Format_ARGB32);
    for (int top = 0; top < source.height(); top += band) {
        // The source moves on by the rows it has delivered, so the bands are asked for from the
        // top down. The last may be shorter: 21 rows in bands of 4 end with one row.
        if (!source.read(image.scanLine(top), image.bytesPerLine(), std::min(band, source.height() - top))) {
            cause = source.cause();
            // The rows read before the failure are thrown away, so a refused file cannot pass for
            // a picture with some rows missing.
            image = QImage();
            return Banded::Refused;
        }
    }
    return Banded::Read;
}

// What `how` does to an EXIF block from a camera, which its first directory holds Make (in its
// entry), Model (out of it), Orientation 6 and the Exif directory's offset; the Exif directory
// ExposureTime, DateTimeOriginal, PixelXDimension (a SHORT), PixelYDimension (a LONG) and an
// Interoperability directory's offset, which would point into the old block.
enum class ExifFault { None, ExifDirectoryOutside, DateOutside, EntriesPastEnd, ValuesOverlap };

// The offsets are fixed by hand: first directory at 8, Exif directory at 62, then its values from
// 128 on. Adding an entry to either directory would move what follows it, so the numbers below
// have to change together.
QByteArray photoExif(bool big, ExifFault fault)
{
    using picunite::test::put16;
    using picunite::test::put32;
    // The zeros do work of their own: they end the texts and stand for the offset of a next
    // directory, at 58 and at 124, meaning that there is none.
    QByteArray t(200, '\0');
    t[0] = t[1] = big ? 'M' : 'I';
    put16(t, 2, 42, big);
    put32(t, 4, 8, big);
    const auto entry = [&](qsizetype at, quint16 tag, quint16 type, quint32 count, quint32 value) {
        put16(t, at, tag, big);
        put16(t, at + 2, type, big);
        put32(t, at + 4, count, big);
        // A single SHORT lies in the first two bytes of the value field. In big-endian order,
        // writing it as a 32-bit value would put it in the last two.
        type == 3 && count == 1 ? put16(t, at + 8, quint16(value), big) : put32(t, at + 8, value, big);
    };
    put16(t, 8, 4, big);
    // Four bytes, the text and its closing zero, fit in the entry itself. Its value field is at 10
    // + 8 = 18, where the text is placed.
    entry(10, 0x010F, 2, 4, 0);
    t.replace(18, 3, "Cam");
    // Eight bytes with the closing zero are too long for the entry, so it holds the offset 170
    // instead.
    entry(22, 0x0110, 2, 8, 170);
    t.replace(170, 7, "Model X");
    entry(34, 0x0112, 3, 1, 6);
    // The block is 200 bytes long, so an offset of 4000 points well outside it.
    entry(46, 0x8769, 4, 1, fault == ExifFault::ExifDirectoryOutside ? 4000 : 62);
    // 500 entries of 12 bytes would need 6000 bytes, so the directory claims to run on past the
    // end of the block.
    put16(t, 62, fault == ExifFault::EntriesPastEnd ? 500 : 5, big);
    if (fault == ExifFault::ValuesOverlap) { // two values of most of the block, from one place
        // Each value covers bytes 40 to 189 and is inside the block on its own. Together they
        // claim 300 bytes of a block of 200, which is what gives them away.
        entry(64, 0x927C, 7, 150, 40);
        entry(76, 0x9286, 7, 150, 40);
    } else {
        entry(64, 0x829A, 5, 1, 128);
        // Twenty bytes from 190 would end at 210, ten past the block. From 140 they end at 160.
        entry(76, 0x9003, 2, 20, fault == ExifFault::DateOutside ? 190 : 140);
    }
    // An exposure time of 1/125 as numerator and denominator, at the offset its entry holds.
    put32(t, 128, 1, big);
    put32(t, 132, 125, big);
    t.replace(140, 19, "2024:05:06 07:08:09");
    // The size is given as 20 x 30, the other way round from the 30 x 20 picture that
    // exifIsWritten encodes, so that copied numbers can be told from corrected ones.
    entry(88, 0xA002, 3, 1, 20);
    entry(100, 0xA003, 4, 1, 30);
    entry(112, 0xA005, 4, 1, 180);
    return t;
}

} // namespace

// Each test slot is run once for each row of the data slot named after it. sampleKinds has its own
// table but shares the checks of kinds.
class TestTiff : public QObject
{
    Q_OBJECT

private slots:
    void kinds_data();
    void kinds();
    void sampleKinds_data();
    void sampleKinds();
    void floatLayouts_data();
    void floatLayouts();
    void readersAgree_data();
    void readersAgree();
    void refused_data();
    void refused();
    void librariesQuiet_data();
    void librariesQuiet();
    void exifIsWritten_data();
    void exifIsWritten();
};

void TestTiff::kinds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<bool>("banded"); // the band reader takes it

    // 37 x 21: no multiple of a strip or a tile.
    const int w = 37, h = 21;
    // Fixture and expectation come from one Layout and one noise function, so a new kind needs a
    // single line. A picture stored turned is expected upright, and the band reader is expected to
    // leave it to the whole-picture reader.
    auto add = [&](const char *name, const Layout &l) {
        const Samples samples = noise(l.bits);
        QImage expected = expectedOf(l, w, h, samples);
        if (l.orientation != ORIENTATION_TOPLEFT)
            expected = turned(expected, l.orientation);
        QTest::newRow(name) << tiffOf(l, w, h, samples) << expected << (l.orientation == ORIENTATION_TOPLEFT);
    };
    // With 5 rows to a strip the 21 rows make five strips, the last of one row. The tiled layouts
    // take 3 x 2 tiles, of which the last column and the last row each hold only 5 pixels of
    // picture.
    add("8-bit RGB, LZW strips", {.compression = COMPRESSION_LZW});
    add("8-bit RGB, planar strips, deflate", {.compression = COMPRESSION_ADOBE_DEFLATE, .planar = true});
    add("8-bit RGB, planar tiles", {.tiled = true, .planar = true});
    add("16-bit RGB, planar strips", {.bits = 16, .planar = true});
    add("16-bit RGB, deflate", {.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE});
    add("16-bit RGB, deflate, horizontal predictor",
        {.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .predictor = PREDICTOR_HORIZONTAL});
    add("16-bit RGB, big-endian", {.bits = 16, .mode = "wb"});
    // The 2 is the unassociated kind of alpha and the 1 used in other rows the associated kind;
    // both are written as plain numbers where the row's name says which is meant.
    add("16-bit RGBA, tiles, unassociated alpha", {.samples = 4, .bits = 16, .tiled = true, .extra = 2});
    add("8-bit RGBA, associated alpha made straight", {.samples = 4, .extra = EXTRASAMPLE_ASSOCALPHA});
    add("16-bit RGBA, associated alpha, planar", {.samples = 4, .bits = 16, .planar = true, .extra = 1});
    // The fourth sample is stored but must not show: the expected picture is opaque, with the
    // colours of the first three samples.
    add("8-bit RGB and unspecified extra data", {.samples = 4, .extra = EXTRASAMPLE_UNSPECIFIED});
    add("16-bit grey, deflate",
        {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE});
    add("16-bit grey, deflate tiles, horizontal predictor",
        {.photometric = PHOTOMETRIC_MINISBLACK,
            .samples = 1,
            .bits = 16,
            .compression = COMPRESSION_ADOBE_DEFLATE,
            .tiled = true,
            .predictor = PREDICTOR_HORIZONTAL});
    add("16-bit grey, tiles", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16, .tiled = true});
    add("16-bit grey and alpha, deflate",
        {.photometric = PHOTOMETRIC_MINISBLACK,
            .samples = 2,
            .bits = 16,
            .compression = COMPRESSION_ADOBE_DEFLATE,
            .extra = 2});
    add("16-bit grey, 0 is white", {.photometric = PHOTOMETRIC_MINISWHITE, .samples = 1, .bits = 16});
    // 37 samples of 12 bits end in the middle of a byte, so a reader that does not start each row
    // on a new byte goes wrong from the second row on.
    add("12-bit grey", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 12});
    add("12-bit grey, LZW tiles",
        {.photometric = PHOTOMETRIC_MINISBLACK,
            .samples = 1,
            .bits = 12,
            .compression = COMPRESSION_LZW,
            .tiled = true});
    add("4-bit grey and alpha", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 2, .bits = 4, .extra = 2});
    add("1-bit, 0 is white, PackBits",
        {.photometric = PHOTOMETRIC_MINISWHITE, .samples = 1, .bits = 1, .compression = COMPRESSION_PACKBITS});
    add("8-bit CMYK, LZW", {.photometric = PHOTOMETRIC_SEPARATED, .samples = 4, .compression = COMPRESSION_LZW});
    add("16-bit CMYK", {.photometric = PHOTOMETRIC_SEPARATED, .samples = 4, .bits = 16});
    add("16-bit CMYK, planar tiles",
        {.photometric = PHOTOMETRIC_SEPARATED, .samples = 4, .bits = 16, .tiled = true, .planar = true});
    add("BigTIFF, little-endian, LZW", {.compression = COMPRESSION_LZW, .mode = "w8l"});
    add("BigTIFF, big-endian, 16-bit grey tiles",
        {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16, .tiled = true, .mode = "w8b"});
    add("orientation 3: turned half round", {.orientation = ORIENTATION_BOTRIGHT});
    add("orientation 6: turned a quarter clockwise, tiles", {.tiled = true, .orientation = ORIENTATION_RIGHTTOP});

    // The 16-bit table wraps at 65536: its last entry is 47 * 2741 + 129 = 128956, stored as
    // 63420. Most entries are above 255, so it is read by the top 8 bits, while the other table
    // stays below 256 and is read as it is.
    std::vector<quint16> map16(3 * 16), map8(3 * 256);
    for (std::size_t i = 0; i < map16.size(); ++i)
        map16[i] = quint16(i * 2741 + 129);
    for (std::size_t i = 0; i < map8.size(); ++i)
        map8[i] = quint16((i * 37) % 256);
    add("4-bit palette", {.photometric = PHOTOMETRIC_PALETTE, .samples = 1, .bits = 4, .colormap = map16});
    add("8-bit palette of 8-bit entries", {.photometric = PHOTOMETRIC_PALETTE, .samples = 1, .colormap = map8});

    add("signed 8-bit RGB, LZW", {.compression = COMPRESSION_LZW, .format = SAMPLEFORMAT_INT});
    add("signed 16-bit grey, big-endian, deflate, horizontal predictor",
        {.photometric = PHOTOMETRIC_MINISBLACK,
            .samples = 1,
            .bits = 16,
            .compression = COMPRESSION_ADOBE_DEFLATE,
            .mode = "wb",
            .predictor = PREDICTOR_HORIZONTAL,
            .format = SAMPLEFORMAT_INT});
    add("signed 16-bit RGBA, planar tiles, associated alpha",
        {.samples = 4, .bits = 16, .tiled = true, .planar = true, .extra = 1, .format = SAMPLEFORMAT_INT});
    add("signed 32-bit grey, 0 is white",
        {.photometric = PHOTOMETRIC_MINISWHITE, .samples = 1, .bits = 32, .format = SAMPLEFORMAT_INT});
    add("signed 24-bit CMYK",
        {.photometric = PHOTOMETRIC_SEPARATED, .samples = 4, .bits = 24, .format = SAMPLEFORMAT_INT});
    add("24-bit RGB, big-endian", {.bits = 24, .mode = "wb"});
    add("24-bit grey and alpha, tiles, LZW",
        {.photometric = PHOTOMETRIC_MINISBLACK,
            .samples = 2,
            .bits = 24,
            .compression = COMPRESSION_LZW,
            .tiled = true,
            .extra = 2});
    add("32-bit RGBA, planar, deflate, horizontal predictor",
        {.samples = 4,
            .bits = 32,
            .compression = COMPRESSION_ADOBE_DEFLATE,
            .planar = true,
            .extra = 2,
            .predictor = PREDICTOR_HORIZONTAL});
    add("32-bit grey, big-endian tiles",
        {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 32, .tiled = true, .mode = "wb"});
    // No tag is written here, so the extra sample has to be recognised as alpha by the count of
    // samples alone.
    add("8-bit RGB and a fourth sample, no ExtraSamples: alpha", {.samples = 4});
    add("16-bit grey and a second sample, no ExtraSamples, planar: alpha",
        {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 2, .bits = 16, .planar = true});

    // CMYK, LogLuv, LogL, Lab and YCbCr as libtiff's RGBA interface converts them.
    for (const bool planar : {false, true}) {
        // The expectation comes from libtiff this time and not from expectedOf, so a mistake in
        // that function's formula for CMYK cannot hide.
        const QByteArray cmyk = tiffOf(
            {.photometric = PHOTOMETRIC_SEPARATED, .samples = 4, .compression = COMPRESSION_LZW, .planar = planar}, w,
            h, noise(8));
        QTest::addRow("8-bit CMYK%s, as libtiff converts it", planar ? ", planar" : "")
            << cmyk << libtiffRgba(cmyk) << true;
    }
    for (const auto &[name, photometric, compression] : {std::tuple{"LogLuv", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG},
             std::tuple{"LogLuv, 24-bit", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24},
             std::tuple{"LogL", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG}}) {
        // The file is kept in a variable because it is used twice: as the input and as what
        // libtiff turns into the expected picture.
        const QByteArray file = logLuvOf(photometric, compression);
        QTest::addRow("%s, as libtiff converts it to 8 bits", name) << file << libtiffRgba(file) << true;
    }
    const Layout lab{.photometric = PHOTOMETRIC_CIELAB, .compression = COMPRESSION_LZW};
    const QByteArray labFile = tiffOf(lab, w, h, noise(8));
    QTest::newRow("CIELab, as libtiff converts it") << labFile << libtiffRgba(labFile) << true;
    const QByteArray labTiles = tiffOf({.photometric = PHOTOMETRIC_CIELAB, .tiled = true}, w, h, noise(8));
    QTest::newRow("CIELab, tiles") << labTiles << libtiffRgba(labTiles) << true;
    // libtiffRgba asks for the top left orientation and so returns the picture already turned. The
    // band reader is expected to leave it, like the other turned files.
    const QByteArray labTurned
        = tiffOf({.photometric = PHOTOMETRIC_CIELAB, .orientation = ORIENTATION_BOTRIGHT}, w, h, noise(8));
    QTest::newRow("CIELab, orientation 3") << labTurned << libtiffRgba(labTurned) << false;
    const QByteArray labPlain = tiffOf({.photometric = PHOTOMETRIC_CIELAB, .bits = 16}, w, h, noise(16));
    QTest::newRow("CIELab, 16-bit") << labPlain << libtiffRgba(labPlain) << true;

    // 8-bit CIELab and YCbCr of whole chroma with extra samples, planar or not, which libtiff's
    // RGBA interface refuses: its colours of the same three samples alone, the alpha sample's as
    // it stands.
    for (const int photometric : {PHOTOMETRIC_CIELAB, PHOTOMETRIC_YCBCR}) {
        const char *name = photometric == PHOTOMETRIC_CIELAB ? "CIELab" : "YCbCr";
        // Three samples only, so that libtiff can convert it. The files with more samples repeat
        // these three exactly, because the noise of a sample does not depend on how many there
        // are.
        const QByteArray plain = tiffOf({.photometric = photometric, .compression = COMPRESSION_LZW}, w, h, noise(8));
        const QImage colours = libtiffRgba(plain);
        QTest::addRow("%s, whole chroma, as libtiff converts it", name) << plain << colours << true;
        // Takes libtiff's colours and puts in the noise of sample 3 as alpha, which is what the
        // four-sample files below store in that place.
        QImage withAlpha = colours.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb c = withAlpha.pixel(x, y);
                withAlpha.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), int(noise(8)(x, y, 3))));
            }
        // libtiff opens no contiguous YCbCr of other than three samples.
        const Layout alpha{.photometric = photometric, .samples = 4, .extra = EXTRASAMPLE_UNASSALPHA};
        if (photometric == PHOTOMETRIC_CIELAB)
            QTest::addRow("%s and alpha", name) << tiffOf(alpha, w, h, noise(8)) << withAlpha << true;
        // Starts from the contiguous layout and changes only how it is stored, so the same
        // expected picture serves for both.
        Layout planar = alpha;
        planar.planar = true;
        planar.tiled = true;
        QTest::addRow("%s and alpha, planar tiles", name) << tiffOf(planar, w, h, noise(8)) << withAlpha << true;
        const Layout extra{.photometric = photometric, .samples = 5, .planar = true, .extra = EXTRASAMPLE_UNSPECIFIED};
        QTest::addRow("%s and unspecified extra data, planar", name)
            << tiffOf(extra, w, h, noise(8)) << colours << true;
    }

    // The numbers stay within a byte for the 3 x 2 blocks used: luma reaches 16 + 74 + 53 + 60 =
    // 203, Cb runs from 90 to 116 and Cr is 200 or 171.
    auto block = [](int bx, int by) {
        const int y0 = 16 + 37 * bx + 53 * by;
        return std::array<int, 6>{y0, y0 + 20, y0 + 40, y0 + 60, 90 + 13 * bx, 200 - 29 * by};
    };
    const QByteArray ycbcr = ycbcrOf(6, 4, block);
    QTest::newRow("YCbCr 2 x 2, LZW, as libtiff converts it") << ycbcr << libtiffRgba(ycbcr) << true;
    // Neutral chroma: every pixel its own luma, as grey.
    const QByteArray neutral = ycbcrOf(4, 2, [](int bx, int) {
        return std::array<int, 6>{10 + bx, 70, 130, 255, 128, 128};
    });
    QTest::newRow("YCbCr 2 x 2, neutral chroma")
        << neutral
        << picture(
               4, 2, {0xFF0A0A0A, 0xFF464646, 0xFF0B0B0B, 0xFF464646, 0xFF828282, 0xFFFFFFFF, 0xFF828282, 0xFFFFFFFF})
        << true;

    // By hand: 16-bit samples are round(v / 257); 128 is 0, 129 is 1, 32767 is 127, 32896 is 128.
    QTest::newRow("16-bit grey, by hand")
        << handMade(5, 1, 1, 16, 1, 1, le16s({128, 129, 32767, 32896, 65535}))
        << picture(5, 1, {0xFF000000, 0xFF010101, 0xFF7F7F7F, 0xFF808080, 0xFFFFFFFF}) << true;
    // The colours 65535, 129 and 32896 become 255, 1 and 128, and the alpha 32896 becomes 128. The
    // alpha is unassociated, so the colours are not divided by it.
    QTest::newRow("16-bit RGBA, by hand")
        << handMade(1, 1, 4, 16, 1, 2, le16s({65535, 129, 32896, 32896}), 2) << picture(1, 1, {0x80FF0180}) << true;
    // Floats clamp to 0..1, then round(v * 255): 0.5 is 128, 0.2 is 51; NaN is 0.
    const float nan = std::nanf("");
    QTest::newRow("float grey") << handMade(6, 1, 1, 32, 3, 1, floats({-0.5f, 0.0f, 0.2f, 0.5f, 1.0f, 7.0f}))
                                << picture(
                                       6, 1, {0xFF000000, 0xFF000000, 0xFF333333, 0xFF808080, 0xFFFFFFFF, 0xFFFFFFFF})
                                << true;
    QTest::newRow("float grey, NaN") << handMade(1, 1, 1, 32, 3, 1, floats({nan})) << picture(1, 1, {0xFF000000})
                                     << true;
    // The half alpha leaves the colours alone: 1, 0.5 and 0 stay 255, 128 and 0 under an alpha of
    // 128.
    QTest::newRow("float RGBA, straight alpha")
        << handMade(2, 1, 4, 32, 3, 2, floats({1, 0.5f, 0, 0.5f, 0.2f, 0.2f, 0.2f, 1}), 2)
        << picture(2, 1, {0x80FF8000, 0xFF333333}) << true;
    // Dividing by the alpha of 0.5 gives back 1 and 0.5, so the first pixel equals that of the
    // straight row above. The second has alpha 0 and becomes zero throughout instead of a division
    // by zero.
    QTest::newRow("float RGBA, premultiplied alpha")
        << handMade(2, 1, 4, 32, 3, 2, floats({0.5f, 0.25f, 0, 0.5f, 0, 0, 0, 0}), 1)
        << picture(2, 1, {0x80FF8000, 0x00000000}) << true;
}

void TestTiff::kinds()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    QFETCH(bool, banded);
    // An empty file or a null picture means that the fixture could not be made, for example
    // because libtiff was built without a codec. Failing here keeps that apart from a reader's
    // fault.
    QVERIFY(!file.isEmpty() && !expected.isNull());
    const ReadResult whole = readWhole(file);
    QVERIFY2(whole, qPrintable(whole.cause.text()));
    // Worked out from the expected pixels and not from the layout, so a file with an alpha sample
    // that is 255 throughout counts as opaque.
    bool opaque = true;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            opaque = opaque && qAlpha(expected.pixel(x, y)) == 255;
    // The reader has to choose its format by the pixels: one without alpha when each of them is
    // opaque, and ARGB otherwise.
    QCOMPARE(whole.image.format(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    COMPARE_IMAGES(whole.image, expected);

    QImage rows;
    Cause cause;
    // Bands of 4 rows do not match the strips of 5, so most bands start inside a strip, and the
    // last band of 21 rows is a single row.
    const Banded band = readInBands(file, 4, rows, cause, StreamLimits);
    // A refusal fails here as well: the band reader must either give rows or leave the file, as
    // the row says.
    QCOMPARE(band, banded ? Banded::Read : Banded::LeftWhole);
    if (banded)
        COMPARE_IMAGES(rows, expected);
}

// Every kind of sample by hand, in files written byte by byte.
void TestTiff::sampleKinds_data()
{
    // The columns must keep the names and types of kinds_data, because kinds() fetches them for
    // this table too.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<bool>("banded");

    // Signed: -128 is 0, -1 is 127, 0 is 128, 127 is 255.
    QTest::newRow("signed 8-bit") << handMade(4, 1, 1, 8, 2, 1, bytesOf({0x80, 0xFF, 0x00, 0x7F}))
                                  << picture(4, 1, {0xFF000000, 0xFF7F7F7F, 0xFF808080, 0xFFFFFFFF}) << true;
    // -32768 is 0; -1 is 32767, 127 of 255; 0 is 32768, 128; 32767 is 65535.
    QTest::newRow("signed 16-bit") << handMade(4, 1, 1, 16, 2, 1, le16s({0x8000, 0xFFFF, 0x0000, 0x7FFF}))
                                   << picture(4, 1, {0xFF000000, 0xFF7F7F7F, 0xFF808080, 0xFFFFFFFF}) << true;
    // Offset, then the top 8 bits: -2^31 is 0x00, -1 0x7F, 0 0x80, 2^31 - 1 0xFF, 0x12345678 0x92,
    // -0x12345678 0x6D.
    QTest::newRow("signed 32-bit RGB") << handMade(
        2, 1, 3, 32, 2, 2, le32s({0x80000000, 0xFFFFFFFF, 0, 0x7FFFFFFF, 0x12345678, 0xEDCBA988}))
                                       << picture(2, 1, {0xFF007F80, 0xFFFF926D}) << true;
    // The bytes are stored low first: 00 00 80 is -2^23 and gives 0, FF FF FF is -1 and gives 127,
    // FF FF 7F is the largest value and gives 255.
    QTest::newRow("signed 24-bit") << handMade(
        3, 1, 1, 24, 2, 1, bytesOf({0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}))
                                   << picture(3, 1, {0xFF000000, 0xFF7F7F7F, 0xFFFFFFFF}) << true;
    // Unsigned 24- and 32-bit samples by their top 8 bits.
    QTest::newRow("24-bit grey") << handMade(
        3, 1, 1, 24, 1, 1, bytesOf({0xEF, 0xCD, 0xAB, 0xFF, 0xFF, 0x00, 0, 0, 0xFF}))
                                 << picture(3, 1, {0xFFABABAB, 0xFF000000, 0xFFFFFFFF}) << true;
    // Grey and alpha alternate, and the top byte of each counts: FF under 80, then 01 under 00.
    // The alpha is straight, so the grey of the second pixel stays although it cannot be seen.
    QTest::newRow("32-bit grey and alpha")
        << handMade(2, 1, 2, 32, 1, 1, le32s({0xFFFFFFFF, 0x80FFFFFF, 0x01000000, 0x00FFFFFF}), 2)
        << picture(2, 1, {0x80FFFFFF, 0x00010101}) << true;
    // Half floats: 0.5 is 127.5, 128; 0.75 is 191.25, 191; 0x2E66 is 0.0999756, 25.49, 25; below 0,
    // NaN and the smallest subnormal are 0; 1 and infinity 255.
    QTest::newRow("half floats") << handMade(
        9, 1, 1, 16, 3, 1, le16s({0x3800, 0x3A00, 0x2E66, 0xBC00, 0x7E00, 0x0001, 0x3C00, 0x7C00, 0}))
                                 << picture(9, 1,
                                        {0xFF808080, 0xFFBFBFBF, 0xFF191919, 0xFF000000, 0xFF000000, 0xFF000000,
                                            0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000})
                                 << true;
    // Doubles: 0.25 is 63.75, 64; 1 / 255 + 0.5 / 255 - 1e-9 rounds down to 1.
    QTest::newRow("double RGBA") << handMade(
        2, 1, 4, 64, 3, 2, doubles({0.25, 1.5, -0.1, 1.0, 1.5 / 255 - 1e-9, 0.5, 0.0, 0.5}), 2)
                                 << picture(2, 1, {0xFF40FF00, 0x80018000}) << true;
    // 0.25 divided by an alpha of 0.5 is 0.5, so grey and alpha both become 128. The second pixel
    // has a grey of 0.3 but no alpha, and becomes zero.
    QTest::newRow("double grey, premultiplied alpha") << handMade(2, 1, 2, 64, 3, 1, doubles({0.25, 0.5, 0.3, 0.0}), 1)
                                                      << picture(2, 1, {0x80808080, 0x00000000}) << true;
    // No ExtraSamples: the sample after the colours is straight alpha.
    QTest::newRow("RGB and a fourth sample, no ExtraSamples")
        << handMade(2, 1, 4, 8, 1, 2, bytesOf({200, 100, 50, 128, 10, 20, 30, 0}))
        << picture(2, 1, {0x80C86432, 0x000A141E}) << true;
    // 200 under 128 and 10 under 0. If the second sample were taken as premultiplied, the first
    // grey would come out as 255 and the second as 0.
    QTest::newRow("grey and a second sample, no ExtraSamples")
        << handMade(2, 1, 2, 8, 1, 1, bytesOf({200, 128, 10, 0})) << picture(2, 1, {0x80C8C8C8, 0x000A0A0A}) << true;
    // The same rule for floats: 0.2 is the alpha and becomes 51, while the colours keep their
    // values.
    QTest::newRow("float RGB and a fourth sample, no ExtraSamples")
        << handMade(1, 1, 4, 32, 3, 2, floats({1, 0.5f, 0, 0.2f})) << picture(1, 1, {0x33FF8000}) << true;
    // A palette of 16-bit entries by their top 8 bits: 0xFF00 is 255 (not 254), 0x80FF 128, 0x0100 1.
    QTest::newRow("1-bit palette of 16-bit entries")
        << tiffOf({.photometric = PHOTOMETRIC_PALETTE,
                      .samples = 1,
                      .bits = 1,
                      .colormap = {0xFF00, 0x1234, 0x0100, 0xFFFF, 0x80FF, 0x0000}},
               2, 1, [](int x, int, int) { return quint32(x); })
        << picture(2, 1, {0xFFFF0180, 0xFF12FF00}) << true;
    // ThunderScan 4-bit, two rows of six: raw 3; 2-bit deltas +1, skip, -1; 3-bit deltas +2, -3;
    // raw 9. Then raw 7, a run of 4 more 7s, raw 1.
    QTest::newRow("ThunderScan") << handMade(
        6, 2, 1, 4, 1, 1, bytesOf({0xC3, 0x5B, 0x95, 0xC9, 0xC7, 0x04, 0xC1}), -1, COMPRESSION_THUNDERSCAN)
                                 << picture(6, 2,
                                        {0xFF333333, 0xFF444444, 0xFF333333, 0xFF555555, 0xFF222222, 0xFF999999,
                                            0xFF777777, 0xFF777777, 0xFF777777, 0xFF777777, 0xFF777777, 0xFF111111})
                                 << true;
    // A run that reaches a row's end leaves the rest of that row unwritten by libtiff: black, not
    // the row before's pixels. Raw 3, raw 5 in 4 pixels; then 0, 0 by 2-bit deltas and a run of 2.
    QTest::newRow("ThunderScan, a run to the end of a row")
        << handMade(4, 2, 1, 4, 1, 1, bytesOf({0xC3, 0xC5, 0xC3, 0xC5, 0x60, 0x02}), -1, COMPRESSION_THUNDERSCAN)
        << picture(
               4, 2, {0xFF333333, 0xFF555555, 0xFF333333, 0xFF555555, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000})
        << true;
    // A RowsPerStrip of 2^31 or more is one strip, even where libtiff 4.5 would count none (within
    // the height of 2^32).
    const QByteArray strip = handMade(3, 2, 1, 8, 1, 1, bytesOf({0, 128, 255, 10, 20, 30}));
    // The six stored bytes in order, as the strip is uncompressed 8-bit grey and needs no
    // conversion.
    const QImage stripPixels = picture(3, 2, {0xFF000000, 0xFF808080, 0xFFFFFFFF, 0xFF0A0A0A, 0xFF141414, 0xFF1E1E1E});
    for (const quint32 rows : {0x80000000u, 0xFFFFFFFEu})
        QTest::addRow("RowsPerStrip 0x%X", rows)
            << withValue(strip, TIFFTAG_ROWSPERSTRIP, 0, rows) << stripPixels << true;
    // BigTIFF's RowsPerStrip as a LONG8 past 2^32, in either byte order.
    for (const char *mode : {"w8l", "w8b"}) {
        // Nine rows in a strip of nine make a single strip, so the file stays true when
        // RowsPerStrip is raised: there is still one strip, only with room for more rows.
        const Layout grey{.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .mode = mode, .rowsPerStrip = 9};
        // The third letter of the mode is the byte order libtiff wrote, which the patch must use
        // too.
        QTest::addRow("BigTIFF (%s), RowsPerStrip a LONG8 of 2^40", mode)
            << withBigRowsPerStrip(tiffOf(grey, 7, 9, noise(8)), mode[2] == 'b') << expectedOf(grey, 7, 9, noise(8))
            << true;
    }
}

void TestTiff::sampleKinds()
{
    // QFETCH looks in the table of the test that is running, so the shared body sees the rows of
    // sampleKinds_data here.
    kinds();
}

void TestTiff::floatLayouts_data()
{
    // The rows vary what lies between the floats and their bytes in the file: strips or tiles,
    // compression, predictor and byte order. The pixels stay the same for a given count of
    // samples.
    QTest::addColumn<bool>("tiled");
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("predictor");
    QTest::addColumn<int>("samples");
    QTest::addColumn<bool>("bigEndian");
    QTest::newRow("strips of 5 rows") << false << COMPRESSION_NONE << PREDICTOR_NONE << 3 << false;
    QTest::newRow("strips, deflate, float predictor")
        << false << COMPRESSION_ADOBE_DEFLATE << PREDICTOR_FLOATINGPOINT << 3 << false;
    QTest::newRow("strips, big-endian") << false << COMPRESSION_NONE << PREDICTOR_NONE << 3 << true;
    QTest::newRow("tiles of 16, edges cut") << true << COMPRESSION_NONE << PREDICTOR_NONE << 3 << false;
    // No big-endian file with the float predictor: libtiff 4.5's writer gets those wrong.
    QTest::newRow("tiles, LZW, float predictor") << true << COMPRESSION_LZW << PREDICTOR_FLOATINGPOINT << 3 << false;
    QTest::newRow("tiles, big-endian") << true << COMPRESSION_NONE << PREDICTOR_NONE << 3 << true;
    // With two samples the second is alpha, so this row covers a grey picture as well as a second
    // compression for tiles.
    QTest::newRow("tiles, grey and alpha") << true << COMPRESSION_ADOBE_DEFLATE << PREDICTOR_NONE << 2 << false;
    QTest::newRow("strips, RGBA") << false << COMPRESSION_LZW << PREDICTOR_NONE << 4 << false;
}

// Float TIFFs as libtiff itself writes them: 37 x 21, values below 0 and above 1, and the last
// sample as straight alpha where there is one.
void TestTiff::floatLayouts()
{
    QFETCH(bool, tiled);
    QFETCH(int, compression);
    QFETCH(int, predictor);
    QFETCH(int, samples);
    QFETCH(bool, bigEndian);
    const int width = 37, height = 21;
    // Two samples are grey and alpha, four are RGB and alpha; one or three would have none.
    const bool alpha = samples == 2 || samples == 4;
    const int colours = samples >= 3 ? 3 : 1;
    // The remainder runs from 0 to 49, which gives -0.1 up to 1.125. Both ends lie outside 0 to 1,
    // so the clamping is tested along with the layout.
    auto value = [](int x, int y, int s) { return float((x * 7 + y * 3 + s * 11) % 50) / 40.0f - 0.1f; };
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.filePath(QStringLiteral("f.tif")));
    TIFF *out = TIFFOpen(name.constData(), bigEndian ? "wb" : "wl");
    QVERIFY(out);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, colours == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (predictor != PREDICTOR_NONE)
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
    if (alpha) {
        // Tells the reader that the colours were not multiplied by the alpha. The expected picture
        // below takes the two separately.
        const quint16 kinds[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    auto pixel = [&](int x, int y, float *to) {
        for (int s = 0; s < samples; ++s)
            to[s] = value(x, y, s);
    };
    if (tiled) {
        TIFFSetField(out, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(out, TIFFTAG_TILELENGTH, 16);
        std::vector<float> tile(16 * 16 * std::size_t(samples));
        for (int ty = 0; ty < height; ty += 16)
            for (int tx = 0; tx < width; tx += 16) {
                // The part of an edge tile beyond the picture gets ordinary values, not zeros, so
                // a reader that takes pixels from there shows up with plausible but wrong colours.
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        pixel(tx + x, ty + y, &tile[(std::size_t(y) * 16 + x) * samples]);
                QVERIFY(TIFFWriteTile(out, tile.data(), quint32(tx), quint32(ty), 0, 0) >= 0);
            }
    } else {
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<float> row(std::size_t(width) * samples);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                pixel(x, y, &row[std::size_t(x) * samples]);
            QVERIFY(TIFFWriteScanline(out, row.data(), quint32(y), 0) >= 0);
        }
    }
    // The file has to be complete on disk, directory included, before it is read by name below.
    TIFFClose(out);

    // Clamped first, so -0.1 gives 0 and 1.125 gives 255. After that 0.5 is 127.5 and rounds up to
    // 128.
    auto byte = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    QImage expected(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int r = byte(value(x, y, 0));
            const int g = colours == 3 ? byte(value(x, y, 1)) : r;
            const int b = colours == 3 ? byte(value(x, y, 2)) : r;
            // Alpha is the last sample, whatever the number of colours before it.
            expected.setPixel(x, y, qRgba(r, g, b, alpha ? byte(value(x, y, samples - 1)) : 255));
        }
    // Goes through the file name, unlike the tests that hand over bytes, and checks the
    // whole-picture reader alone.
    const ReadResult read = readImageFile(QFile::decodeName(name));
    QVERIFY2(read, qPrintable(read.cause.text()));
    COMPARE_IMAGES(read.image, expected);
}

void TestTiff::readersAgree_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("band");

    const Samples samples = noise(8);
    // Four rows to a strip give six strips, five of 444 bytes and a last one of a single row. The
    // faults below pick a strip by its number, counted from 0.
    const QByteArray strips = tiffOf({.rowsPerStrip = 4}, 37, 21, samples);
    const QByteArray tiles = tiffOf({.tiled = true}, 37, 21, samples);
    const QByteArray lzwTiles = tiffOf({.compression = COMPRESSION_LZW, .tiled = true}, 37, 21, samples);
    for (const int band : {1, 3, 16}) {
        QTest::addRow("tiles, bands of %d", band) << tiles << band;
        // Tile 1 is the middle one of the top row. The tiles on both sides of it are sound, so the
        // readers have to treat the same part of the band as broken.
        QTest::addRow("LZW tiles, a tile's byte count short, bands of %d", band)
            << withValue(lzwTiles, TIFFTAG_TILEBYTECOUNTS, 1, 40) << band;
    }
    // Strip 2 holds rows 8 to 11 and is left with 100 of its 444 bytes. Bands of 3 reach it in the
    // middle of a band, in the one from row 6 to 8.
    QTest::newRow("strips, a byte count short") << withValue(strips, TIFFTAG_STRIPBYTECOUNTS, 2, 100) << 3;
    QTest::newRow("strips, a byte count of 0") << withValue(strips, TIFFTAG_STRIPBYTECOUNTS, 2, 0) << 3;
    QTest::newRow("strips, every byte count 0") << withValuesAt(strips, TIFFTAG_STRIPBYTECOUNTS, 8) << 3;
    // With three tiles across, number 3 is the first one of the second row of tiles.
    QTest::newRow("tiles, a byte count of 0") << withValue(tiles, TIFFTAG_TILEBYTECOUNTS, 3, 0) << 5;
    // Strip 5 is the last, with one row in it, so the break comes when the rest of the picture has
    // been read. The offset of 2^30 lies far beyond the file.
    QTest::newRow("strips, a strip past the end") << withValue(strips, TIFFTAG_STRIPOFFSETS, 5, 1u << 30) << 3;
    QTest::newRow("tiles, a tile past the end") << withValue(tiles, TIFFTAG_TILEOFFSETS, 5, 1u << 30) << 7;
    // Four bytes before the end there is no room for the six values, so the list itself runs past
    // the end of the file.
    QTest::newRow("directory entry's values past the end")
        << withValuesAt(strips, TIFFTAG_STRIPBYTECOUNTS, quint32(strips.size()) - 4) << 3;
    QTest::newRow("directory entry's values far past the end")
        << withValuesAt(tiles, TIFFTAG_TILEOFFSETS, 1u << 31) << 3;
    // All 21 rows are in one strip, so the bands have to be drawn from a single compressed stream
    // that stops part way.
    const QByteArray lzwStrips = tiffOf({.compression = COMPRESSION_LZW, .rowsPerStrip = 21}, 37, 21, samples);
    QTest::newRow("LZW, one strip, cut short") << withValue(lzwStrips, TIFFTAG_STRIPBYTECOUNTS, 0, 300) << 4;
    // Each plane has five strips, so number 7 belongs to the second plane and holds its rows 10 to
    // 14. Red is sound there when green breaks off.
    QTest::newRow("16-bit planar strips, a byte count short")
        << withValue(tiffOf({.bits = 16, .planar = true}, 37, 21, noise(16)), TIFFTAG_STRIPBYTECOUNTS, 7, 10) << 2;
}

// The band reader gives the whole-picture reader's pixels, or refuses with its cause, whatever the
// band height; the band reader takes every one of these files.
void TestTiff::readersAgree()
{
    QFETCH(QByteArray, file);
    QFETCH(int, band);
    // There is no expected picture in this table: what the whole-picture reader makes of a broken
    // file, pixels or a refusal, is what the band reader has to match.
    const ReadResult whole = readWhole(file);
    QImage rows;
    Cause cause;
    const Banded banded = readInBands(file, band, rows, cause, WindowLimits);
    QVERIFY(banded != Banded::LeftWhole);
    // Compared as yes or no first, so that one reader refusing what the other accepts is reported
    // as that and not as different pixels.
    QCOMPARE(banded == Banded::Read, bool(whole));
    if (whole)
        COMPARE_IMAGES(rows, whole.image.convertToFormat(QImage::Format_ARGB32));
    else
        QCOMPARE(cause, whole.cause);
}

void TestTiff::refused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Cause>("cause");

    const Cause unsupported = causes::unsupportedVariant();
    // Two samples of 12 bits are exactly these 3 bytes. The pixel data is complete, so the kind of
    // sample is the one reason to refuse.
    QTest::newRow("signed 12-bit") << handMade(2, 1, 1, 12, 2, 1, QByteArray(3, '\0')) << unsupported;
    // Sample format 5 stands for complex integers, which have a real and an imaginary part and so
    // no single value to show.
    QTest::newRow("complex integers") << handMade(1, 1, 1, 32, 5, 1, QByteArray(4, '\0')) << unsupported;
    QTest::newRow("24-bit floats") << handMade(1, 1, 1, 24, 3, 1, QByteArray(3, '\0')) << unsupported;
    // The palette itself is valid, with 256 entries for each colour. What has no meaning is a
    // signed number as an index into it.
    QTest::newRow("signed palette") << tiffOf({.photometric = PHOTOMETRIC_PALETTE,
                                                  .samples = 1,
                                                  .colormap = std::vector<quint16>(3 * 256, 0x8000),
                                                  .format = SAMPLEFORMAT_INT},
        4, 4, noise(8)) << unsupported;
    // Photometric 5 is CMYK, and the four floats are present, so neither the count of samples nor
    // the length is at fault.
    QTest::newRow("float CMYK") << handMade(1, 1, 4, 32, 3, 5, floats({0, 0, 0, 0})) << unsupported;
    QTest::newRow("16-bit YCbCr") << tiffOf({.photometric = PHOTOMETRIC_YCBCR, .bits = 16}, 4, 4, noise(16))
                                  << unsupported;
    QTest::newRow("ITU Lab") << handMade(1, 1, 3, 8, 1, PHOTOMETRIC_ITULAB, QByteArray(3, '\0')) << unsupported;
    QTest::newRow("CMYK of 3 samples") << handMade(1, 1, 3, 8, 1, PHOTOMETRIC_SEPARATED, QByteArray(3, '\0'))
                                       << unsupported;
    // A lossless JPEG frame header (SOF3: 8 bits, 1 x 1, one component), after an APP0 segment.
    QTest::newRow("lossless JPEG, which libjpeg-turbo 2.1 lacks") << handMade(1, 1, 1, 8, 1, 1,
        bytesOf({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC3, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01,
            0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9}),
        -1, COMPRESSION_JPEG) << unsupported;
    QTest::newRow("JPEG 2000 compression, which libtiff lacks")
        << handMade(1, 1, 1, 8, 1, 1, QByteArray(1, '\0'), -1, 34712) << unsupported;
    // RGB needs three samples, so this header contradicts itself and counts as damage, not as a
    // variant that is merely unsupported.
    QTest::newRow("float RGB of 1 sample") << handMade(1, 1, 1, 32, 3, 2, floats({0})) << causes::damaged();
    // Compression 5 is LZW with codes of 9 bits at the start. All ones make the first code 511,
    // while the table has nothing beyond its fixed codes yet.
    QTest::newRow("LZW codes beyond the table")
        << handMade(4, 1, 1, 8, 1, 1, QByteArray(8, '\xFF'), -1, 5) << causes::damaged();
    // The 20000 bytes of pixels are there, so the refusal has to come from the width. The expected
    // cause is made by the same function from the same size and limits.
    QTest::newRow("over the window's limits")
        << handMade(20000, 1, 1, 8, 1, 1, QByteArray(20000, '\0')) << sizeRefusal(20000, 1, WindowLimits);
    // Refused from the sizes alone, before any row is allocated or decoded.
    QTest::newRow("large claim, tiny file")
        << handMade(16000, 16000, 3, 8, 1, 2, QByteArray(3, '\0')) << causes::truncated();
    // With both sides patched to 8192, a tile stands for 8192 * 8192 * 3 = 201326592 bytes of
    // samples, to get at a picture of 20 x 20.
    const QByteArray tiles = tiffOf({.tiled = true}, 20, 20, noise(8));
    QTest::newRow("tiles far larger than the picture") << withValue(withValue(tiles, TIFFTAG_TILEWIDTH, 0, 8192),
        TIFFTAG_TILELENGTH, 0, 8192) << causes::tooMuchWork();

    // A file that ends before its directory or its pixels do.
    const QByteArray file = tiffOf({.compression = COMPRESSION_LZW}, 37, 21, noise(8));
    // 7 bytes are less than a classic header and 8 are the header alone. The longer cuts lose the
    // file's end, where libtiff has put the directory.
    for (const qsizetype keep : {qsizetype(7), qsizetype(8), file.size() / 2, file.size() - 20, file.size() - 1})
        QTest::addRow("cut to %lld of %lld bytes", qlonglong(keep), qlonglong(file.size()))
            << file.left(keep) << causes::truncated();
    const QByteArray big = tiffOf({.mode = "w8l"}, 37, 21, noise(8));
    QTest::newRow("BigTIFF cut inside its directory") << big.chopped(30) << causes::truncated();
    const QByteArray floatFile = handMade(2, 1, 1, 32, 3, 1, floats({0.25f, 0.75f}));
    // 12 bytes are the 8 of the header and the first of two floats. handMade puts the directory
    // last, so it is gone as well.
    QTest::newRow("float, cut inside the pixels") << floatFile.left(12) << causes::truncated();
    QByteArray lost = file;
    // Byte 4 holds the offset of the first directory; it now points 10 bytes beyond the end, while
    // the rest of the file is intact.
    qToLittleEndian(quint32(file.size() + 10), lost.data() + 4);
    QTest::newRow("directory past the end") << lost << causes::truncated();
}

// Both readers refuse, with the same cause.
void TestTiff::refused()
{
    QFETCH(QByteArray, file);
    QFETCH(Cause, cause);
    const ReadResult whole = readWhole(file);
    QVERIFY(!whole);
    // Only the kind of cause is compared, not its details, unlike in readersAgree.
    QCOMPARE(whole.cause.id(), cause.id());
    QImage rows;
    Cause bandCause;
    // The band reader may leave a file without judging it, as the whole-picture reader then has
    // the last word. If it does refuse, it must name the same kind of cause.
    if (readInBands(file, 3, rows, bandCause, WindowLimits) != Banded::LeftWhole)
        QCOMPARE(bandCause.id(), cause.id());
}

void TestTiff::librariesQuiet_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray tif = tiffOf({.compression = COMPRESSION_LZW}, 37, 21, noise(8));
    QTest::newRow("cut short") << tif.left(tif.size() / 2);
    QByteArray corrupt = tif;
    // Overwrites the first half after the 8-byte header, which is strip data. The directory at the
    // end stays sound, so libtiff opens the file and meets the fault only while decoding.
    for (qsizetype i = 8; i < corrupt.size() / 2; ++i)
        corrupt[i] = char(0xFF);
    QTest::newRow("a corrupt strip") << corrupt;
    // The final argument adds the private tag 65000. The picture itself is sound; the tag alone is
    // what libtiff would warn of.
    QTest::newRow("a tag libtiff does not know") << handMade(1, 1, 1, 8, 1, 1, QByteArray(1, '\x80'), -1, 1, true);
    QTest::newRow("LZW codes beyond the table") << handMade(4, 1, 1, 8, 1, 1, QByteArray(8, '\xFF'), -1, 5);
    QTest::newRow("float, LZW codes beyond the table") << handMade(4, 1, 1, 32, 3, 1, QByteArray(8, '\xFF'), -1, 5);
    // The picture is valid, so this row checks that reading in itself causes no output, apart from
    // any fault.
    QTest::newRow("64-bit floats") << handMade(1, 1, 1, 64, 3, 1, QByteArray(8, '\0'));
    QTest::newRow("16-bit YCbCr") << tiffOf({.photometric = PHOTOMETRIC_YCBCR, .bits = 16}, 4, 4, noise(16));
}

void TestTiff::librariesQuiet()
{
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile out(dir.filePath(QStringLiteral("t.tif")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    // Closed before the other process opens the file, so that it finds all the bytes.
    out.close();
    // libtiff's default handlers print to standard error. A process of its own lets the test
    // capture that stream whole, whichever library wrote to it.
    QProcess probe;
    probe.start(
        QDir(QStringLiteral(PICUNITE_BIN_DIR)).filePath(QStringLiteral("picunite-decodeprobe")), {out.fileName()});
    QVERIFY(probe.waitForFinished(60000));
    // A process that crashed might have written nothing either, so the empty output only counts
    // after a normal exit. The exit code is not looked at, as these files may well be refused.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.readAllStandardError(), QByteArray());
}

void TestTiff::exifIsWritten_data()
{
    // `kept` says whether the block's tags reach the file and `dated` whether the original date
    // does. A row can be kept without a date, when one entry alone is bad.
    QTest::addColumn<bool>("big");
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("dated");
    QTest::newRow("little-endian") << false << int(ExifFault::None) << true << true;
    QTest::newRow("big-endian") << true << int(ExifFault::None) << true << true;
    // The bad entry costs only itself: model, make and pixel size must still arrive.
    QTest::newRow("a value outside the block: that entry dropped")
        << false << int(ExifFault::DateOutside) << true << false;
    QTest::newRow("the Exif directory outside the block: all dropped")
        << true << int(ExifFault::ExifDirectoryOutside) << false << false;
    QTest::newRow("entries past the block's end: all dropped")
        << false << int(ExifFault::EntriesPastEnd) << false << false;
    QTest::newRow("values that overlap past the block's size: all dropped")
        << true << int(ExifFault::ValuesOverlap) << false << false;
}

// The block's first-directory text tags go into the TIFF's first directory, its Exif directory
// after the picture, upright and of the output's size; a block that lies is dropped, never the
// file, and the ICC profile is written all the same.
void TestTiff::exifIsWritten()
{
    QFETCH(bool, big);
    QFETCH(int, fault);
    QFETCH(bool, kept);
    QFETCH(bool, dated);
    WriteOptions options;
    options.format = "tiff";
    // The block and the profile are handed over together, so that dropping the one can be shown
    // not to cost the other.
    options.metadata = {photoExif(big, ExifFault(fault)), picunite::test::iccProfile(), {}};
    QByteArray bytes;
    // The picture's pixels are never set, as this test reads back tags alone. Its size of 30 x 20
    // is what matters further down.
    QVERIFY(encodeImage(QImage(30, 20, QImage::Format_RGB32), bytes, options));
    QTemporaryDir dir;
    const QString path = dir.filePath("out.tif");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();

    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    QVERIFY(tiff);
    // QVERIFY and QCOMPARE return from the function when they fail, so the file is closed by the
    // guard and not by a line at the end.
    const auto close = qScopeGuard([&] { TIFFClose(tiff); });
    // The file takes the byte order of the block it carries. When the block is dropped it is
    // little-endian, even if the block was not.
    QCOMPARE(TIFFIsBigEndian(tiff) != 0, kept && big);
    uint16_t orientation = 0;
    // The block says 6, a quarter turn. The pixels are written upright, so passing that on would
    // make viewers turn them again.
    QVERIFY(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) && orientation == ORIENTATION_TOPLEFT);
    uint32_t iccSize = 0;
    void *icc = nullptr;
    // The variable arguments need exactly these types. 70000 bytes is more than a 16-bit length
    // can hold, and the full size must come back with or without the block.
    QVERIFY(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccSize, &icc) && iccSize == 70000);
    const char *model = nullptr;
    // Looked up before the Exif directory is read, because the pointer belongs to the directory
    // that is current now.
    QCOMPARE(TIFFGetField(tiff, TIFFTAG_MODEL, &model) != 0, kept);
    uint64_t exifAt = 0;
    QCOMPARE(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifAt) != 0, kept);
    if (!kept)
        return;
    const char *make = nullptr;
    QVERIFY(TIFFGetField(tiff, TIFFTAG_MAKE, &make));
    // The two texts are compared here for the same reason: reading the Exif directory below
    // releases the strings they point to.
    QCOMPARE(QByteArray(make), "Cam");
    QCOMPARE(QByteArray(model), "Model X");
    // Makes the Exif directory the current one, so the lookups from here on find its tags and no
    // longer those of the picture.
    QVERIFY(TIFFReadEXIFDirectory(tiff, exifAt));
    uint32_t pixelX = 0;
    uint32_t pixelY = 0;
    QVERIFY(TIFFGetField(tiff, EXIFTAG_PIXELXDIMENSION, &pixelX));
    QVERIFY(TIFFGetField(tiff, EXIFTAG_PIXELYDIMENSION, &pixelY));
    // The block gave 20 x 30, so these numbers show that the size was set from the picture
    // written. Both are read as 32 bits, though the block had a SHORT and a LONG.
    QCOMPARE(std::pair(pixelX, pixelY), std::pair(30u, 20u));
    const char *date = nullptr;
    // With the entry dropped the lookup has to fail; an empty or cut text in its place would not
    // do.
    QCOMPARE(TIFFGetField(tiff, EXIFTAG_DATETIMEORIGINAL, &date) != 0, dated);
    if (dated)
        QCOMPARE(QByteArray(date), "2024:05:06 07:08:09");
    // Were it copied, libtiff would know it as an anonymous tag of variable count.
    uint32_t count = 0;
    void *interoperability = nullptr;
    // Its value was an offset into the old block, which means nothing in the new file, so the
    // entry may not be carried over.
    QVERIFY(!TIFFGetField(tiff, TIFFTAG_INTEROPERABILITYIFD, &count, &interoperability));
}

// No GUI application is started, so the test runs without a display. The moc output is included
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestTiff)
#include "tst_tiff.moc"
