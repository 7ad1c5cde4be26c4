#include "imagefiles/tiff/tiffdecoder.h"

#include "imagefiles/core/causes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace picunite::imagefiles::tiff {

namespace {

// Bytes per value of each TIFF field type (TIFF 6.0, section 2; 16 to 18 are BigTIFF's 64-bit
// LONG8, SLONG8 and IFD8).
quint64 typeSize(quint16 type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
        return 8;
    default:
        return 0; // unknown: libtiff skips it, and so do we
    }
}

// No codec of those named in TiffDecoder::setUp makes more bytes than this of one stored byte.
constexpr quint64 MostExpandedPerByte = 4096;

// libtiff refuses a first directory of more entries than this.
constexpr quint64 MostEntries = 4096;

enum class Directory { Within, Cut, LeftToLibtiff };

// Where a RowsPerStrip that libtiff 4.5 counts no strip for keeps its value, and the bytes that
// make it 2^31: a value within the picture's height of 2^32 (other than 2^32 - 1, its own mark of
// one strip) overflows its count of strips, as does a BigTIFF LONG8 past 2^32. Readers (newer
// libtiff too) take any such value as the whole picture in one strip, and libtiff 4.5 takes 2^31
// (and every value from there up to the overflow) so.
struct RowsPerStripMend
{
    quint64 at = 0;
    std::size_t count = 0; // 0: nothing to mend
    std::array<uchar, 8> bytes{};
};

// The first directory (its entry count, entries and next offset) within the file, and every value
// its entries keep elsewhere: a file cut anywhere in them ends before its header does. Classic TIFF
// keeps 12-byte entries with values of up to 4 bytes in place, BigTIFF 20-byte ones with up to 8.
Directory directoryWithin(RowInput &input, RowsPerStripMend &mend)
{
    uchar head[16];
    if (input.size() < 8 || !input.readAt(0, head, 8))
        return Directory::Cut;
    const bool little = head[0] == 'I';
    auto u16 = [&](const uchar *p) -> quint64 { return little ? le16(p) : be16(p); };
    auto u32 = [&](const uchar *p) -> quint64 { return little ? le32(p) : be32(p); };
    auto u64 = [&](const uchar *p) { return little ? qFromLittleEndian<quint64>(p) : qFromBigEndian<quint64>(p); };
    const bool big = u16(head + 2) == 43;
    if (big && (input.size() < 16 || !input.readAt(8, head + 8, 8)))
        return Directory::Cut;
    const quint64 at = big ? u64(head + 8) : u32(head + 4);
    const quint64 countBytes = big ? 8 : 2;
    const quint64 entryBytes = big ? 20 : 12;
    const quint64 inPlace = big ? 8 : 4;
    uchar countField[8];
    if (at > input.size() || countBytes > input.size() - at || !input.readAt(at, countField, countBytes))
        return Directory::Cut;
    const quint64 entries = big ? u64(countField) : u16(countField);
    if (entries > MostEntries)
        return Directory::LeftToLibtiff;
    const quint64 bytes = entries * entryBytes + inPlace;
    std::vector<uchar> directory(bytes);
    if (bytes > input.size() - at - countBytes || !input.readAt(at + countBytes, directory.data(), bytes))
        return Directory::Cut;
    quint64 height = 0, rows = 0, rowsAt = 0;
    quint16 rowsType = 0;
    for (quint64 i = 0; i < entries; ++i) {
        const uchar *entry = directory.data() + i * entryBytes;
        const quint16 type = quint16(u16(entry + 2));
        const quint64 size = typeSize(type);
        const quint64 count = big ? u64(entry + 4) : u32(entry + 4);
        const uchar *value = entry + (big ? 12 : 8);
        // Values in place: SHORT, LONG, or BigTIFF's LONG8 (whose entries hold 8 bytes).
        const quint16 tag = quint16(u16(entry));
        const bool inPlaceNumber
            = count == 1 && (type == TIFF_SHORT || type == TIFF_LONG || (big && type == TIFF_LONG8));
        if (inPlaceNumber && (tag == TIFFTAG_IMAGELENGTH || tag == TIFFTAG_ROWSPERSTRIP)) {
            const quint64 number = type == TIFF_SHORT ? u16(value) : type == TIFF_LONG ? u32(value) : u64(value);
            if (tag == TIFFTAG_IMAGELENGTH)
                height = number;
            else {
                rows = number;
                rowsType = type;
                rowsAt = at + countBytes + quint64(value - directory.data());
            }
        }
        if (size == 0)
            continue;
        if (count > input.size() / size)
            return Directory::Cut;
        const quint64 valueBytes = size * count;
        const quint64 offset = big ? u64(value) : u32(value);
        if (valueBytes > inPlace && (offset > input.size() || valueBytes > input.size() - offset))
            return Directory::Cut;
    }
    const quint64 most = 0xFFFFFFFFu;
    if (rowsType != TIFF_SHORT && height > 0 && height <= most && rows != most && rows > most - height) {
        mend.at = rowsAt;
        mend.count = rowsType == TIFF_LONG ? 4 : 8;
        const std::size_t top = little ? 3 : rowsType == TIFF_LONG ? 0 : 4; // the byte of 2^31
        mend.bytes[top] = 0x80;
    }
    return Directory::Within;
}

// A RowInput with a few of its bytes replaced.
class MendedInput : public RowInput
{
public:
    MendedInput(RowInput &base, const RowsPerStripMend &mend)
        : m_base(base)
        , m_mend(mend)
    {
        m_size = base.size();
    }
    bool readAt(quint64 offset, void *into, std::size_t count) override
    {
        if (!m_base.readAt(offset, into, count))
            return false;
        auto *bytes = static_cast<uchar *>(into);
        for (std::size_t i = 0; i < m_mend.count; ++i)
            if (m_mend.at + i >= offset && m_mend.at + i - offset < count)
                bytes[m_mend.at + i - offset] = m_mend.bytes[i];
        return true;
    }

private:
    RowInput &m_base;
    RowsPerStripMend m_mend;
};

// Whether a JPEG stream codes a lossless frame (SOF3, SOF7, SOF11 or SOF15), which Debian 12's
// libjpeg-turbo 2.1 does not decode: its markers read from its start to its frame header, within
// `size` bytes.
bool losslessJpeg(const uchar *p, std::size_t size)
{
    if (size < 2 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    std::size_t at = 2;
    while (at + 4 <= size && p[at] == 0xFF) {
        const uchar marker = p[at + 1];
        if (marker == 0xFF) { // a fill byte
            ++at;
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return (marker & 0x03) == 0x03;
        if (marker == 0xDA || marker == 0xD9) // scan data or the end before any frame
            return false;
        const bool alone = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
        at += alone ? 2 : 2 + (std::size_t(p[at + 2]) << 8 | p[at + 3]);
    }
    return false;
}

quint64 bytesForBits(quint64 values, int bits)
{
    return (values * quint64(bits) + 7) / 8;
}

} // namespace

std::unique_ptr<TiffDecoder> TiffDecoder::open(RowInput &input, const SizeLimits &limits, Cause &cause)
{
    std::unique_ptr<TiffDecoder> decoder(new TiffDecoder);
    cause = decoder->setUp(input, limits);
    if (!cause.isEmpty())
        return {};
    return decoder;
}

TiffDecoder::~TiffDecoder()
{
    if (m_rgbaBegun)
        TIFFRGBAImageEnd(&m_rgba);
}

Cause TiffDecoder::setUp(RowInput &input, const SizeLimits &limits)
{
    RowsPerStripMend mend;
    const Directory directory = directoryWithin(input, mend);
    if (directory == Directory::Cut)
        return causes::truncated();
    if (mend.count > 0)
        m_patched = std::make_unique<MendedInput>(input, mend);
    RowInput &source = m_patched ? *m_patched : input;
    m_client = TiffClient::open(source);
    if (!m_client)
        return causes::damaged();
    TIFF *tiff = m_client->tiff();

    quint32 width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height)
        || width == 0 || height == 0)
        return causes::damaged();
    if (Cause refused = sizeRefusal(width, height, limits); !refused.isEmpty())
        return refused;
    m_width = int(width);
    m_height = int(height);

    // Every strip or tile within the file: one that runs past its end was cut off.
    const bool tiled = TIFFIsTiled(tiff);
    const quint32 striles = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    quint64 stored = 0;
    for (quint32 i = 0; i < striles; ++i) {
        const quint64 offset = TIFFGetStrileOffset(tiff, i);
        const quint64 count = TIFFGetStrileByteCount(tiff, i);
        if (count > 0 && (offset > input.size() || count > input.size() - offset))
            return causes::truncated();
        stored += count;
    }

    quint16 orientation = ORIENTATION_TOPLEFT, photometric = 0, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    m_orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) // JPEG 2000 in TIFF, say, or a private scheme
        return causes::unsupportedVariant();
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return causes::damaged();
    if (compression == COMPRESSION_JPEG && striles > 0) {
        // The first strip or tile's frame header, within its first 64 KiB (checked within the file).
        std::vector<uchar> head(std::size_t(std::min<quint64>(TIFFGetStrileByteCount(tiff, 0), 65536)));
        if (!head.empty() && input.readAt(TIFFGetStrileOffset(tiff, 0), head.data(), head.size())
            && losslessJpeg(head.data(), head.size()))
            return causes::unsupportedVariant();
    }
    if (Cause refused = setUpSamples(photometric, compression); !refused.isEmpty())
        return refused;

    // Work bounded by the picture. Strips read row by row cost their rows, whatever their size;
    // a tile, or a strip the RGBA interface converts, is decoded whole, and tiles may be far
    // larger than the picture they cover.
    const quint64 strileBytes = quint64(tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff));
    const quint64 pictureBytes = quint64(TIFFScanlineSize64(tiff)) * height * (m_planar ? m_samples : 1);
    if ((tiled || m_path == Path::Rgba)
        && (strileBytes > quint64(MaxAllocation)
            || (striles > 0 && strileBytes > (4 * pictureBytes + (quint64(64) << 20)) / striles)))
        return causes::tooMuchWork(); // striles far past the picture: work, not size
    // A few bytes claiming a large picture are refused before anything the size of a row is
    // allocated, wherever the codec's expansion is bounded: none of these makes more than 4096
    // bytes of one (LZW's longest string is 4094 bytes of 12 bits, deflate's 1032 of one byte).
    const bool boundedExpansion = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW
        || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE
        || compression == COMPRESSION_PACKBITS || compression == COMPRESSION_JPEG;
    if (boundedExpansion && pictureBytes / MostExpandedPerByte > stored)
        return causes::truncated();
    return setUpBuffers(source);
}

Cause TiffDecoder::setUpSamples(quint16 photometric, quint16 compression)
{
    TIFF *tiff = m_client->tiff();
    quint16 bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    m_bits = bits;
    m_samples = samples;
    m_planar = planar == PLANARCONFIG_SEPARATE;
    if (samples == 0)
        return causes::damaged();
    // libtiff's SGILog codec gives LogLuv and LogL as 8-bit RGB and grey itself.
    if (photometric == PHOTOMETRIC_LOGLUV || photometric == PHOTOMETRIC_LOGL)
        return setUpRgba();
    if (Cause refused = setUpSampleKind(format); !refused.isEmpty())
        return refused;
    const bool plainIntegers = !m_float && m_signFlip == 0 && m_shift == 0;

    // JPEG-compressed YCbCr is turned into RGB by libjpeg, as libtiff's RGBA interface does too.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && !m_planar && bits == 8) {
        if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return causes::damaged();
        photometric = PHOTOMETRIC_RGB;
    }
    int colours = 0;
    if (Cause refused = setUpColour(photometric, plainIntegers, colours); !refused.isEmpty())
        return refused;
    if (m_float && (m_inverted || (m_colour != Colour::Grey && m_colour != Colour::Rgb)))
        return causes::unsupportedVariant();
    if (colours == 0)
        return plainIntegers ? setUpRgba() : causes::unsupportedVariant();
    if (samples < colours)
        return causes::damaged();
    setUpAlpha(colours);

    if (!m_float) {
        m_max = m_shift > 0 ? 255 : (quint32(1) << bits) - 1;
        m_narrow.resize(std::size_t(m_max) + 1);
        for (quint32 v = 0; v <= m_max; ++v)
            m_narrow[v] = uchar((v * 510 + m_max) / (2 * m_max));
    }
    if (m_colour == Colour::Lab)
        return setUpLab();
    if (m_colour == Colour::YCbCr)
        return setUpYCbCr();
    if (m_colour == Colour::Palette)
        return setUpPalette();
    return {};
}

// The colour space of the samples and the samples it takes, where we convert it; `colours` stays 0
// for those left to libtiff's RGBA interface.
Cause TiffDecoder::setUpColour(quint16 photometric, bool plainIntegers, int &colours)
{
    TIFF *tiff = m_client->tiff();
    const int bits = m_bits;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
        m_inverted = true;
        [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK:
        m_colour = Colour::Grey;
        colours = 1;
        break;
    case PHOTOMETRIC_RGB:
        m_colour = Colour::Rgb;
        colours = 3;
        break;
    case PHOTOMETRIC_PALETTE:
        if (!plainIntegers) // an index is neither signed nor wider than 16 bits
            return causes::unsupportedVariant();
        m_colour = Colour::Palette;
        colours = 1;
        break;
    case PHOTOMETRIC_SEPARATED: {
        quint16 inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
        if (inks != INKSET_CMYK || m_samples < 4)
            return causes::unsupportedVariant();
        m_colour = Colour::Cmyk;
        colours = 4;
        break;
    }
    case PHOTOMETRIC_CIELAB:
        // 8-bit CIELab and YCbCr of whole chroma are read here with libtiff's own conversion,
        // whatever their extra samples and planes; the others are left to its RGBA interface.
        if (plainIntegers && bits == 8) {
            m_colour = Colour::Lab;
            colours = 3;
        }
        break;
    case PHOTOMETRIC_YCBCR: {
        quint16 across = 2, down = 2;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
        if (plainIntegers && bits == 8 && across == 1 && down == 1) {
            m_colour = Colour::YCbCr;
            colours = 3;
        }
        break;
    }
    default:
        break;
    }
    return {};
}

// Some writers store 8-bit entries in the 16-bit table; like libtiff, take a table whose every
// entry is below 256 as such, and narrow any other by its top 8 bits.
Cause TiffDecoder::setUpPalette()
{
    TIFF *tiff = m_client->tiff();
    quint16 *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return causes::damaged();
    const std::size_t entries = std::size_t(1) << m_bits;
    bool eightBit = true;
    for (std::size_t i = 0; i < entries && eightBit; ++i)
        eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
    auto channel = [&](quint16 v) { return eightBit ? quint32(v) : quint32(v) >> 8; };
    m_palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i)
        m_palette[i] = 0xFF000000u | channel(red[i]) << 16 | channel(green[i]) << 8 | channel(blue[i]);
    return {};
}

// Unsigned integers of 1 to 16, 24 or 32 bits; signed ones of 8, 16, 24 or 32; floats of 16, 32 or
// 64. Complex samples and any other width are a kind we do not read.
Cause TiffDecoder::setUpSampleKind(quint16 format)
{
    const int bits = m_bits;
    const bool wide = bits == 24 || bits == 32;
    switch (format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_VOID:
        if (!(bits >= 1 && bits <= 16) && !wide)
            return causes::unsupportedVariant();
        break;
    case SAMPLEFORMAT_INT:
        if (bits != 8 && bits != 16 && !wide)
            return causes::unsupportedVariant();
        m_signFlip = quint32(1) << (bits - 1);
        break;
    case SAMPLEFORMAT_IEEEFP:
        if (bits != 16 && bits != 32 && bits != 64)
            return causes::unsupportedVariant();
        m_float = true;
        return {};
    default:
        return causes::unsupportedVariant();
    }
    m_shift = wide ? bits - 8 : 0;
    return {};
}

// Colour spaces of libtiff's RGBA interface: YCbCr, CIELab, LogLuv and the like.
Cause TiffDecoder::setUpRgba()
{
    TIFF *tiff = m_client->tiff();
    char message[1024];
    if (!TIFFRGBAImageOK(tiff, message))
        return causes::unsupportedVariant();
    if (!TIFFRGBAImageBegin(&m_rgba, tiff, 1, message)) // its "can not handle" layouts, 16-bit YCbCr
        return causes::unsupportedVariant();
    m_rgbaBegun = true;
    m_rgba.req_orientation = m_rgba.orientation; // the rows as stored; we turn the picture
    m_path = Path::Rgba;
    return {};
}

// The first extra sample is alpha when it says so; unspecified extra data is ignored. With no
// ExtraSamples at all, the one sample after grey or RGB is straight alpha, as libtiff's RGBA
// interface, Pillow and libvips take an RGB picture's fourth sample.
void TiffDecoder::setUpAlpha(int colours)
{
    quint16 extraCount = 0;
    quint16 *extraKinds = nullptr;
    TIFFGetField(m_client->tiff(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    quint16 extraKind = m_samples > colours && extraCount > 0 && extraKinds ? extraKinds[0] : 0;
    if (extraCount == 0 && m_samples == colours + 1 && (m_colour == Colour::Grey || m_colour == Colour::Rgb))
        extraKind = EXTRASAMPLE_UNASSALPHA;
    if (extraKind == EXTRASAMPLE_ASSOCALPHA || extraKind == EXTRASAMPLE_UNASSALPHA) {
        m_alphaSample = colours;
        m_premultiplied = extraKind == EXTRASAMPLE_ASSOCALPHA;
    }
    m_used = m_alphaSample >= 0 ? colours + 1 : colours;
}

Cause TiffDecoder::setUpBuffers(RowInput &input)
{
    TIFF *tiff = m_client->tiff();
    if (m_path == Path::Rgba) {
        quint32 band = 0;
        if (TIFFIsTiled(tiff))
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
        else
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
        if (band == 0)
            return causes::damaged();
        m_bandHeight = int(std::min<quint32>(band, quint32(m_height)));
        const quint64 strile = quint64(TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff));
        m_heldBytes = quint64(m_width) * quint64(m_bandHeight) * 4 + strile * (m_planar ? m_samples : 1);
        // The RGBA interface refuses an uncompressed tile unless libtiff's buffer for its stored
        // bytes holds exactly one tile, and without a memory mapping libtiff rounds its own buffer
        // up to a multiple of 1024: it gets one of ours, of the tile's size.
        quint16 compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        if (TIFFIsTiled(tiff) && compression == COMPRESSION_NONE) {
            m_rawTile.resize(std::size_t(strile));
            if (!TIFFReadBufferSetup(tiff, m_rawTile.data(), tmsize_t(strile)))
                return causes::damaged();
            m_heldBytes += strile;
        }
        return {};
    }

    const int planes = m_planar ? m_used : 1;
    const quint64 perRow = m_planar ? quint64(m_width) : quint64(m_width) * quint64(m_samples);
    const int sampleBits = m_bits;
    m_buffers.resize(std::size_t(planes));
    if (TIFFIsTiled(tiff)) {
        quint32 tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
        if (tileWidth == 0 || tileHeight == 0)
            return causes::damaged();
        const quint64 rowBytes = quint64(TIFFTileRowSize64(tiff));
        const quint64 tileBytes = quint64(TIFFTileSize64(tiff));
        const quint64 needed = bytesForBits(m_planar ? tileWidth : quint64(tileWidth) * quint64(m_samples), sampleBits);
        if (rowBytes < needed || tileBytes / tileHeight < rowBytes)
            return causes::damaged();
        m_tileWidth = int(std::min<quint32>(tileWidth, 0x7FFFFFFF));
        m_tileHeight = int(std::min<quint32>(tileHeight, 0x7FFFFFFF));
        m_tileRowBytes = rowBytes;
        m_bandHeight = int(std::min<quint32>(tileHeight, quint32(m_height)));
        for (auto &buffer : m_buffers)
            buffer.resize(std::size_t(tileBytes));
        m_heldBytes = tileBytes * quint64(planes);
        m_path = Path::Tiles;
        return {};
    }

    const quint64 scanline = quint64(TIFFScanlineSize64(tiff));
    if (scanline < bytesForBits(perRow, sampleBits))
        return causes::damaged();
    for (auto &buffer : m_buffers)
        buffer.resize(std::size_t(scanline));
    m_heldBytes = scanline * quint64(planes);
    m_planes.push_back(tiff);
    for (int s = 1; s < planes; ++s) {
        auto client = TiffClient::open(input);
        if (!client)
            return causes::damaged();
        m_planes.push_back(client->tiff());
        m_extraClients.push_back(std::move(client));
    }
    // libtiff's ThunderScan decoder writes nothing of a row after a run that reaches its end.
    quint16 compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    m_clearRows = compression == COMPRESSION_THUNDERSCAN;
    m_path = Path::Scanlines;
    return {};
}

bool TiffDecoder::fail(const Cause &cause)
{
    if (m_cause.isEmpty())
        m_cause = cause;
    return false;
}

bool TiffDecoder::nextBand(uchar *into, qsizetype stride)
{
    if (!m_cause.isEmpty())
        return false;
    const int rows = std::min(m_bandHeight, m_height - m_next);
    if (rows <= 0)
        return fail(causes::damaged());
    std::array<const uchar *, 5> planes{};
    const int planeCount = int(m_buffers.size());
    switch (m_path) {
    case Path::Scanlines:
        for (int s = 0; s < planeCount; ++s) {
            if (m_clearRows) // not the row before's pixels where the codec writes none
                std::fill(m_buffers[std::size_t(s)].begin(), m_buffers[std::size_t(s)].end(), uchar(0));
            if (TIFFReadScanline(m_planes[std::size_t(s)], m_buffers[std::size_t(s)].data(), quint32(m_next),
                    quint16(m_planar ? s : 0))
                < 0)
                return fail(causes::damaged());
            planes[std::size_t(s)] = m_buffers[std::size_t(s)].data();
        }
        convert(planes.data(), m_width, reinterpret_cast<quint32 *>(into));
        break;
    case Path::Tiles:
        for (int x = 0; x < m_width; x += m_tileWidth) {
            for (int s = 0; s < planeCount; ++s)
                if (TIFFReadTile(m_client->tiff(), m_buffers[std::size_t(s)].data(), quint32(x), quint32(m_next), 0,
                        quint16(m_planar ? s : 0))
                    < 0)
                    return fail(causes::damaged());
            const int columns = std::min(m_tileWidth, m_width - x);
            for (int r = 0; r < rows; ++r) {
                for (int s = 0; s < planeCount; ++s)
                    planes[std::size_t(s)] = m_buffers[std::size_t(s)].data() + m_tileRowBytes * quint64(r);
                convert(planes.data(), columns, reinterpret_cast<quint32 *>(into + stride * r) + x);
            }
        }
        break;
    case Path::Rgba: {
        const bool direct = stride == qsizetype(m_width) * 4;
        if (!direct)
            m_raster.resize(std::size_t(m_width) * std::size_t(rows));
        auto *raster = direct ? reinterpret_cast<quint32 *>(into) : m_raster.data();
        m_rgba.row_offset = m_next;
        m_rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&m_rgba, raster, quint32(m_width), quint32(rows)))
            return fail(causes::damaged());
        // libtiff packs A, B, G, R from the top byte down; these colour spaces carry no alpha.
        for (int r = 0; r < rows; ++r) {
            const quint32 *from = raster + std::size_t(r) * std::size_t(m_width);
            auto *to = reinterpret_cast<quint32 *>(into + stride * r);
            for (int x = 0; x < m_width; ++x) {
                const quint32 v = from[x];
                to[x] = 0xFF000000u | (v & 0xFFu) << 16 | (v & 0xFF00u) | (v >> 16 & 0xFFu);
            }
        }
        break;
    }
    }
    m_next += rows;
    return true;
}

} // namespace picunite::imagefiles::tiff
