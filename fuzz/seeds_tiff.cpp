// Writes the seed corpus of fuzz_tiff into the folder named on the command line: small TIFFs made
// with libtiff of every layout and kind the readers take (strips, tiles, planar, 1 to 32 bits,
// signed, palette, CMYK, CIELab, YCbCr, LogLuv, half, single and double floats with their
// predictors, alpha of both kinds and without ExtraSamples, a turned picture, BigTIFF, a huge
// RowsPerStrip) and, made by hand, ThunderScan and lossless JPEG, each after a byte that picks the
// band height.

#include <tiffio.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// One row of the table in main, filled by position: a row names its leading fields and stops where
// the defaults suit it. The field order is therefore part of the table, and a new field belongs at
// the end, where existing rows pick up its default.
struct Kind
{
    const char *name;
    int photometric;
    int samples;
    int bits;
    int compression = COMPRESSION_NONE;
    bool tiled = false;
    bool planar = false;
    int extra = -1; // ExtraSamples kind of the last sample, when not negative
    int format = SAMPLEFORMAT_UINT;
    const char *mode = "w";
    int orientation = ORIENTATION_TOPLEFT;
    int subsampling = 1;
    int predictor = PREDICTOR_NONE;
    quint32 rowsPerStrip = 0; // 0: 4 rows, 16 for JPEG
};

// One sequence feeds palettes, tiles and strips of all kinds in turn, so a kind inserted in the
// middle of the table changes the contents of those after it. The start must not be zero, from
// which the shifts below never leave.
quint32 state = 2463534242u;
quint32 noise()
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Writes one 23 x 19 picture of noise to path. Both sides are odd, so tiles, strips and 2 x 2
// chroma blocks do not divide them and the readers meet partial edges. Returns false when libtiff
// refuses to open the file or to write a tile or strip.
bool write(const Kind &kind, const QString &path)
{
    const int width = 23, height = 19;
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), kind.mode);
    if (!tiff)
        return false;
    // The layout tags go in before any pixels, because the tile size, strip size and strip count
    // asked for below are computed from them.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, kind.format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, kind.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, kind.orientation);
    // Set after the compression, since libtiff knows this tag only once a codec that supports it
    // has been chosen.
    if (kind.predictor != PREDICTOR_NONE)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, kind.predictor);
    // Also a tag of the chosen codec: it makes libtiff take plain floats and pack them itself,
    // which fits the 32-bit float samples of these kinds.
    if (kind.photometric == PHOTOMETRIC_LOGLUV || kind.photometric == PHOTOMETRIC_LOGL)
        TIFFSetField(tiff, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    // When extra stays negative the tag is left out, even with four samples; rgba-no-extrasamples
    // relies on that to have a fourth sample that nothing describes.
    if (kind.extra >= 0) {
        const quint16 kinds[] = {quint16(kind.extra)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        // Holds the red, green and blue tables one after another. For 4 bits that is 3 << 4 = 48
        // entries, with n = 16, so the tables start at 0, 16 and 32.
        std::vector<quint16> map(std::size_t(3) << kind.bits);
        for (auto &v : map)
            v = quint16(noise());
        const std::size_t n = std::size_t(1) << kind.bits;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Written even for 1 x 1, because the TIFF default is 2 x 2 and libtiff would otherwise size
    // the buffers for subsampled chroma.
    if (kind.photometric == PHOTOMETRIC_YCBCR && kind.compression != COMPRESSION_JPEG)
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, kind.subsampling, kind.subsampling);
    // Separate planes store each sample in tiles of its own, so the tile loop runs once per
    // sample; interleaved samples share one pass.
    const int planes = kind.planar ? kind.samples : 1;
    if (kind.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        // Tiles are stored whole even where they hang over the edge. With 16 x 16 tiles, x and y
        // each take 0 and 16, so a plane has four tiles, and the last covers only 7 x 3 pixels of
        // the picture.
        std::vector<uchar> tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
        for (int s = 0; s < planes; ++s)
            for (int y = 0; y < height; y += 16)
                for (int x = 0; x < width; x += 16) {
                    for (auto &b : tile)
                        b = uchar(noise());
                    if (TIFFWriteTile(tiff, tile.data(), quint32(x), quint32(y), 0, quint16(s)) < 0)
                        return false;
                }
    } else {
        // JPEG needs strips of a multiple of 8 rows, so 4 would make the write fail. The value
        // 0xC0000000 is far beyond the 19 rows of the picture and yields a single strip.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
            kind.rowsPerStrip != 0                     ? kind.rowsPerStrip
                : kind.compression == COMPRESSION_JPEG ? 16
                                                       : 4);
        // libtiff limits this to the picture's height, so the huge RowsPerStrip allocates 23 * 19
        // = 437 bytes and not gigabytes.
        const tmsize_t strip = TIFFStripSize(tiff);
        std::vector<uchar> bytes(static_cast<std::size_t>(strip));
        // The count already covers separate planes, so this loop needs no plane index:
        // cmyk16-planar has 5 strips for each of 4 samples, 20 in all.
        const quint32 strips = TIFFNumberOfStrips(tiff);
        for (quint32 i = 0; i < strips; ++i) {
            // Float samples get bytes below 64, which keeps the sign clear and the exponent small
            // whatever the byte order. A half is then at most 0x3F3F, about 1.81, so no infinity
            // or NaN arises in strips; tiles take unrestricted noise.
            for (auto &b : bytes)
                b = uchar(kind.format == SAMPLEFORMAT_IEEEFP ? noise() % 64 : noise());
            if (kind.format == SAMPLEFORMAT_IEEEFP && kind.bits == 32)
                for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                    // Ranges from -0.1 to 1.099, so the 32-bit float strips hold values slightly
                    // below 0 and above 1 as well as ordinary ones.
                    const float v = float(noise() % 1200) / 1000.0f - 0.1f;
                    std::memcpy(&bytes[at], &v, 4);
                }
            // The last strip is handed over at full size too, although only 3 of the 19 rows are
            // left for it.
            if (TIFFWriteEncodedStrip(tiff, i, bytes.data(), strip) < 0)
                return false;
        }
    }
    // Closing writes out the directory, so the file can be read back only after this.
    TIFFClose(tiff);
    return true;
}

// A classic TIFF of one strip of grey written byte by byte, for what libtiff does not write.
QByteArray oneStrip(const QByteArray &pixels, int compression, int width, int height, int bits)
{
    struct Entry
    {
        quint16 tag, type;
        quint32 value;
    };
    // Directory entries must stand in ascending tag order. The value 8 is the position of the
    // pixels, straight after the 8-byte header, and the last entry takes their length, so both
    // must follow any change to the layout below.
    const Entry entries[]
        = {{256, 3, quint32(width)}, {257, 3, quint32(height)}, {258, 3, quint32(bits)}, {259, 3, quint32(compression)},
            {262, 3, 1}, {273, 4, 8}, {277, 3, 1}, {278, 3, quint32(height)}, {279, 4, quint32(pixels.size())}};
    // The explicit length keeps the zero byte that ends the signature.
    QByteArray bytes("II*\0", 4);
    // Appends the low size bytes of v, lowest first, to match the II byte order: put(258, 2) adds
    // 02 01.
    auto put = [&](quint32 v, int size) {
        for (int i = 0; i < size; ++i)
            bytes += char(v >> (8 * i) & 0xFF);
    };
    // The directory follows the pixels, so its position depends on their length: 7 bytes of data
    // put it at 8 + 7 = 15.
    put(quint32(8 + pixels.size()), 4);
    bytes += pixels;
    put(sizeof entries / sizeof entries[0], 2);
    for (const Entry &e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4);
        // A 16-bit value sits in the first two bytes of this 4-byte field; written low byte first,
        // the same call serves both entry types.
        put(e.value, 4);
    }
    // A next-directory position of zero ends the chain: the file has one picture.
    put(0, 4);
    return bytes;
}

} // namespace

// Stops with 1 at the first kind that cannot be written, read back or saved, and with 2 on a wrong
// argument count.
int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    // The libtiff files are made here first, because the seed needs a byte in front of the TIFF
    // while the positions inside it count from its own start. The folder is removed when main
    // ends.
    QTemporaryDir scratch;
    // The mode strings pick the container: 8 asks for BigTIFF, and l or b fixes the byte order,
    // where plain w takes the machine's own.
    const Kind kinds[] = {
        {"rgb-lzw-strips", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW},
        {"grey-deflate-tiles", PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_ADOBE_DEFLATE, true},
        {"rgb16-planar-strips", PHOTOMETRIC_RGB, 3, 16, COMPRESSION_ADOBE_DEFLATE, false, true},
        {"rgba16-tiles", PHOTOMETRIC_RGB, 4, 16, COMPRESSION_NONE, true, false, EXTRASAMPLE_UNASSALPHA},
        {"rgb-planar-tiles", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, true, true},
        {"grey12", PHOTOMETRIC_MINISBLACK, 1, 12},
        {"grey16-deflate", PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_ADOBE_DEFLATE},
        {"bilevel-white-packbits", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_PACKBITS},
        {"palette4", PHOTOMETRIC_PALETTE, 1, 4},
        {"cmyk8", PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_LZW},
        {"cmyk16-planar", PHOTOMETRIC_SEPARATED, 4, 16, COMPRESSION_NONE, false, true},
        {"lab8", PHOTOMETRIC_CIELAB, 3, 8, COMPRESSION_LZW},
        {"ycbcr-lzw-22", PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_UINT, "w",
            ORIENTATION_TOPLEFT, 2},
        {"ycbcr-tiles-11", PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_LZW, true},
        {"rgb-jpeg", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_JPEG},
        {"float-rgba", PHOTOMETRIC_RGB, 4, 32, COMPRESSION_NONE, false, false, EXTRASAMPLE_ASSOCALPHA,
            SAMPLEFORMAT_IEEEFP},
        {"rgba-premultiplied", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, false, false, EXTRASAMPLE_ASSOCALPHA},
        {"grey-alpha-planar", PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_NONE, false, true, EXTRASAMPLE_UNASSALPHA},
        {"turned", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_NONE, false, false, -1, SAMPLEFORMAT_UINT, "w",
            ORIENTATION_RIGHTTOP},
        {"bigtiff-le", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_UINT, "w8l"},
        {"bigtiff-be-tiles", PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_NONE, true, false, -1, SAMPLEFORMAT_UINT,
            "w8b"},
        {"signed8-rgb-lzw", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_INT},
        {"signed16-grey-be-predictor", PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_ADOBE_DEFLATE, false, false, -1,
            SAMPLEFORMAT_INT, "wb", ORIENTATION_TOPLEFT, 1, PREDICTOR_HORIZONTAL},
        {"signed32-rgba-planar-tiles", PHOTOMETRIC_RGB, 4, 32, COMPRESSION_NONE, true, true, EXTRASAMPLE_ASSOCALPHA,
            SAMPLEFORMAT_INT},
        {"rgb24-be", PHOTOMETRIC_RGB, 3, 24, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_UINT, "wb"},
        {"cmyk32", PHOTOMETRIC_SEPARATED, 4, 32, COMPRESSION_NONE, true},
        {"half-rgb-float-predictor", PHOTOMETRIC_RGB, 3, 16, COMPRESSION_ADOBE_DEFLATE, false, false, -1,
            SAMPLEFORMAT_IEEEFP, "w", ORIENTATION_TOPLEFT, 1, PREDICTOR_FLOATINGPOINT},
        {"half-grey-alpha-tiles", PHOTOMETRIC_MINISBLACK, 2, 16, COMPRESSION_NONE, true, false, EXTRASAMPLE_UNASSALPHA,
            SAMPLEFORMAT_IEEEFP},
        {"double-rgb-lzw-predictor", PHOTOMETRIC_RGB, 3, 64, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_IEEEFP,
            "w", ORIENTATION_TOPLEFT, 1, PREDICTOR_HORIZONTAL},
        {"double-grey-planar-float-predictor", PHOTOMETRIC_MINISBLACK, 2, 64, COMPRESSION_ADOBE_DEFLATE, false, true,
            EXTRASAMPLE_ASSOCALPHA, SAMPLEFORMAT_IEEEFP, "w", ORIENTATION_TOPLEFT, 1, PREDICTOR_FLOATINGPOINT},
        {"logluv", PHOTOMETRIC_LOGLUV, 3, 32, COMPRESSION_SGILOG, false, false, -1, SAMPLEFORMAT_IEEEFP},
        {"logluv24-tiles", PHOTOMETRIC_LOGLUV, 3, 32, COMPRESSION_SGILOG24, true, false, -1, SAMPLEFORMAT_IEEEFP},
        {"logl", PHOTOMETRIC_LOGL, 1, 32, COMPRESSION_SGILOG, false, false, -1, SAMPLEFORMAT_IEEEFP},
        {"rgba-no-extrasamples", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW},
        {"lab-alpha-planar", PHOTOMETRIC_CIELAB, 4, 8, COMPRESSION_NONE, false, true, EXTRASAMPLE_UNASSALPHA},
        {"lab-alpha", PHOTOMETRIC_CIELAB, 4, 8, COMPRESSION_LZW, true, false, EXTRASAMPLE_ASSOCALPHA},
        {"ycbcr-alpha-planar-tiles", PHOTOMETRIC_YCBCR, 4, 8, COMPRESSION_PACKBITS, true, true, EXTRASAMPLE_UNASSALPHA},
        {"rows-per-strip-huge", PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_LZW, false, false, -1, SAMPLEFORMAT_UINT, "w",
            ORIENTATION_TOPLEFT, 1, PREDICTOR_NONE, 0xC0000000u},
    };
    int band = 0;
    for (const Kind &kind : kinds) {
        const QString path = scratch.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".tif"));
        if (!write(kind, path))
            return 1;
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return 1;
        // Counts 3, 6 and so on to 114 for the 38 kinds; the two handmade files go on with 117 and
        // 120. One byte would hold 85 seeds before the values wrap.
        const QByteArray bytes = QByteArray(1, char(band += 3)) + in.readAll();
        QFile file(out.filePath(QString::fromLatin1(kind.name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    // ThunderScan, which libtiff only decodes: 6 x 2 pixels of 4 bits, every code once (raw values,
    // 2-bit and 3-bit deltas, a run); and a lossless JPEG frame header, which we refuse.
    const char thunder[] = "\xC3\x5B\x95\xC9\xC7\x04\xC1";
    const char lossless[] = "\xFF\xD8\xFF\xC3\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00\xFF\xD9";
    // sizeof less one drops only the literal's closing zero. strlen would not do, since the JPEG
    // bytes contain zeros and would be cut after the fourth.
    const std::pair<const char *, QByteArray> made[] = {
        {"thunderscan", oneStrip(QByteArray(thunder, sizeof thunder - 1), COMPRESSION_THUNDERSCAN, 6, 2, 4)},
        {"jpeg-lossless", oneStrip(QByteArray(lossless, sizeof lossless - 1), COMPRESSION_JPEG, 1, 1, 8)},
    };
    for (const auto &[name, tiff] : made) {
        const QByteArray bytes = QByteArray(1, char(band += 3)) + tiff;
        QFile file(out.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
