// Writes the seed corpus of fuzz_tiff into the folder named on the command line: small TIFFs made
// with libtiff of every layout and kind the readers take (strips, tiles, planar, 1 to 16 bits,
// palette, CMYK, CIELab, YCbCr, floats, alpha of both kinds, a turned picture, BigTIFF), each after
// a byte that picks the band height.

#include <tiffio.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

namespace {

// Each Kind describes one TIFF, with defaults for the settings that few kinds change. main has
// write create it in a scratch folder through libtiff, reads the finished file back and saves it
// behind a band byte. The detour is needed because TIFF offsets count from the start of the file,
// so the byte can only go in front afterwards. Pixels and palettes draw on one shared noise state,
// so the order of the kinds decides their bytes. The first failure ends the run with status 1.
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
    // libtiff's open mode: 8 asks for BigTIFF, l and b for little and big endian.
    const char *mode = "w";
    int orientation = ORIENTATION_TOPLEFT;
    // Used both across and down, and only for YCbCr without JPEG.
    int subsampling = 1;
};

// Must not be zero, since xorshift would then return nothing but zeros.
quint32 state = 2463534242u;
quint32 noise()
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bool write(const Kind &kind, const QString &path)
{
    const int width = 23, height = 19;
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), kind.mode);
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, kind.format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, kind.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, kind.orientation);
    // Set after the sample count, because libtiff refuses more extra samples than there are
    // samples.
    if (kind.extra >= 0) {
        const quint16 kinds[] = {quint16(kind.extra)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        // Red, green and blue ramps one after the other: 4 bits give 3 << 4 = 48 values, with the
        // ramps starting at 0, 16 and 32. libtiff takes each ramp's length from the bits per
        // sample, which must therefore be set already.
        std::vector<quint16> map(std::size_t(3) << kind.bits);
        for (auto &v : map)
            v = quint16(noise());
        const std::size_t n = std::size_t(1) << kind.bits;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // TIFF assumes 2 by 2 when the tag is absent, so 1 by 1 has to be stated. It also changes the
    // strip size asked for below: 144 bytes for four rows at 2 by 2, against 276 at 1 by 1.
    if (kind.photometric == PHOTOMETRIC_YCBCR && kind.compression != COMPRESSION_JPEG)
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, kind.subsampling, kind.subsampling);
    // Separate planes each need their own tiles; interleaved samples share one set.
    const int planes = kind.planar ? kind.samples : 1;
    if (kind.tiled) {
        // TIFF wants tile sides in multiples of 16. The 23 by 19 picture takes 2 by 2 tiles per
        // plane, and those at the edges are still filled and written whole.
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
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
        // JPEG strips must be a multiple of 8 rows high, which 4 would break.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kind.compression == COMPRESSION_JPEG ? 16 : 4);
        // Asked for only once the layout fields are set, since the size follows from them.
        const tmsize_t strip = TIFFStripSize(tiff);
        std::vector<uchar> bytes(static_cast<std::size_t>(strip));
        // Counts the strips of all planes: 19 rows in fours make 5 strips, and three separate
        // planes make 15. This is why the loop needs no plane index.
        const quint32 strips = TIFFNumberOfStrips(tiff);
        for (quint32 i = 0; i < strips; ++i) {
            for (auto &b : bytes)
                b = uchar(kind.format == SAMPLEFORMAT_IEEEFP ? noise() % 64 : noise());
            if (kind.format == SAMPLEFORMAT_IEEEFP)
                for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                    // Gives -0.1 to 1.099, so some samples fall on either side of the 0 to 1
                    // range. Raw noise could instead form NaNs or huge values.
                    const float v = float(noise() % 1200) / 1000.0f - 0.1f;
                    std::memcpy(&bytes[at], &v, 4);
                }
            if (TIFFWriteEncodedStrip(tiff, i, bytes.data(), strip) < 0)
                return false;
        }
    }
    // Closing writes out the directory, without which main would read back an incomplete file.
    TIFFClose(tiff);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    // Deleted with its contents when main returns.
    QTemporaryDir scratch;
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
    };
    int band = 0;
    for (const Kind &kind : kinds) {
        const QString path = scratch.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".tif"));
        if (!write(kind, path))
            return 1;
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return 1;
        // The band byte goes up in threes, from 3 to 63 over the 21 kinds.
        const QByteArray bytes = QByteArray(1, char(band += 3)) + in.readAll();
        QFile file(out.filePath(QString::fromLatin1(kind.name)));
        // A short write counts as a failure too.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
