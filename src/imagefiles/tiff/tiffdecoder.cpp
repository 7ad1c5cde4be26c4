#include "tiff/tiffdecoder.h"

#include "core/causes.h"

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

// The first directory (its entry count, entries and next offset) within the file, and every value
// its entries keep elsewhere: a file cut anywhere in them ends before its header does. Classic TIFF
// keeps 12-byte entries with values of up to 4 bytes in place, BigTIFF 20-byte ones with up to 8.
Directory directoryWithin(RowInput &input)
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
    for (quint64 i = 0; i < entries; ++i) {
        const uchar *entry = directory.data() + i * entryBytes;
        const quint64 size = typeSize(quint16(u16(entry + 2)));
        const quint64 count = big ? u64(entry + 4) : u32(entry + 4);
        if (size == 0)
            continue;
        if (count > input.size() / size)
            return Directory::Cut;
        const quint64 valueBytes = size * count;
        const quint64 offset = big ? u64(entry + 12) : u32(entry + 8);
        if (valueBytes > inPlace && (offset > input.size() || valueBytes > input.size() - offset))
            return Directory::Cut;
    }
    return Directory::Within;
}

uchar floatToByte(float v)
{
    if (!(v > 0.0f)) // NaN too
        return 0;
    if (v >= 1.0f)
        return 255;
    return uchar(std::lround(v * 255.0f));
}

// The n-bit sample `index` of a row, its bits most significant first (libtiff has already undone
// FillOrder 2); reads only the bytes that hold it.
quint32 bitsAt(const uchar *row, quint64 index, int bits)
{
    const quint64 bit = index * quint64(bits);
    const uchar *p = row + bit / 8;
    const int skip = int(bit % 8);
    quint32 v = *p & (0xFFu >> skip);
    int have = 8 - skip;
    while (have < bits) {
        v = v << 8 | *++p;
        have += 8;
    }
    return v >> (have - bits);
}

quint16 wordAt(const uchar *row, quint64 index)
{
    quint16 v;
    std::memcpy(&v, row + index * 2, 2); // libtiff gives native byte order
    return v;
}

float floatAt(const uchar *row, quint64 index)
{
    float v;
    std::memcpy(&v, row + index * 4, 4);
    return v;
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
    const Directory directory = directoryWithin(input);
    if (directory == Directory::Cut)
        return causes::truncated();
    m_client = TiffClient::open(input);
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
        return causes::tooLarge(width, height, limits.maxSide);
    // A few bytes claiming a large picture are refused before anything the size of a row is
    // allocated, wherever the codec's expansion is bounded: none of these makes more than 4096
    // bytes of one (LZW's longest string is 4094 bytes of 12 bits, deflate's 1032 of one byte).
    const bool boundedExpansion = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW
        || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE
        || compression == COMPRESSION_PACKBITS || compression == COMPRESSION_JPEG;
    if (boundedExpansion && pictureBytes / MostExpandedPerByte > stored)
        return causes::truncated();
    return setUpBuffers(input);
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
    m_float = format == SAMPLEFORMAT_IEEEFP;
    if (samples == 0)
        return causes::damaged();
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID && !m_float)
        return causes::unsupportedVariant(); // signed and complex samples
    if (m_float ? bits != 32 : bits < 1 || bits > 16)
        return causes::unsupportedVariant(); // half and double floats, 32-bit integers

    // JPEG-compressed YCbCr is turned into RGB by libjpeg, as libtiff's RGBA interface does too.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && !m_planar && bits == 8) {
        if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return causes::damaged();
        photometric = PHOTOMETRIC_RGB;
    }
    int colours = 0;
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
        m_colour = Colour::Palette;
        colours = 1;
        break;
    case PHOTOMETRIC_SEPARATED: {
        quint16 inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
        if (inks != INKSET_CMYK || samples < 4)
            return causes::unsupportedVariant();
        m_colour = Colour::Cmyk;
        colours = 4;
        break;
    }
    default:
        break;
    }
    if (m_float && m_colour != Colour::Grey && m_colour != Colour::Rgb)
        colours = 0;
    if (m_float && m_inverted)
        colours = 0;

    if (colours == 0) {
        // Colour spaces of libtiff's RGBA interface: YCbCr, CIELab, LogLuv and the like.
        char message[1024];
        if (m_float || !TIFFRGBAImageOK(tiff, message))
            return causes::unsupportedVariant();
        if (!TIFFRGBAImageBegin(&m_rgba, tiff, 1, message)) // its "can not handle" layouts, 16-bit YCbCr
            return causes::unsupportedVariant();
        m_rgbaBegun = true;
        m_rgba.req_orientation = m_rgba.orientation; // the rows as stored; we turn the picture
        m_path = Path::Rgba;
        return {};
    }
    if (samples < colours)
        return causes::damaged();
    quint16 extraCount = 0;
    quint16 *extraKinds = nullptr;
    TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    // The first extra sample is alpha when it says so; unspecified extra data is ignored.
    const quint16 extraKind = samples > colours && extraCount > 0 && extraKinds ? extraKinds[0] : 0;
    if (extraKind == EXTRASAMPLE_ASSOCALPHA || extraKind == EXTRASAMPLE_UNASSALPHA) {
        m_alphaSample = colours;
        m_premultiplied = extraKind == EXTRASAMPLE_ASSOCALPHA;
    }
    m_used = m_alphaSample >= 0 ? colours + 1 : colours;

    if (!m_float) {
        m_max = (quint32(1) << bits) - 1;
        m_narrow.resize(std::size_t(m_max) + 1);
        for (quint32 v = 0; v <= m_max; ++v)
            m_narrow[v] = uchar((v * 510 + m_max) / (2 * m_max));
    }
    if (m_colour == Colour::Palette) {
        quint16 *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            return causes::damaged();
        const std::size_t entries = std::size_t(1) << bits;
        // Some writers store 8-bit entries in the 16-bit table; like libtiff, take a table whose
        // every entry is below 256 as such.
        bool eightBit = true;
        for (std::size_t i = 0; i < entries && eightBit; ++i)
            eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
        auto channel = [&](quint16 v) { return eightBit ? quint32(v) : (quint32(v) + 128) / 257; };
        m_palette.resize(entries);
        for (std::size_t i = 0; i < entries; ++i)
            m_palette[i] = 0xFF000000u | channel(red[i]) << 16 | channel(green[i]) << 8 | channel(blue[i]);
    }
    return {};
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
    const int sampleBits = m_float ? 32 : m_bits;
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

template <typename Fetch>
void TiffDecoder::convertIntegers(Fetch fetch, int count, quint32 *out) const
{
    const uchar *narrow = m_narrow.data();
    const quint32 max = m_max;
    // Associated alpha: each colour is c * 255 / a of the stored values, rounded and capped.
    auto straight = [&](quint32 v, quint32 a) -> quint32 {
        return m_premultiplied ? std::min<quint32>(255, (v * 510 + a) / (2 * a)) : narrow[v];
    };
    for (int x = 0; x < count; ++x) {
        const quint32 a = m_alphaSample >= 0 ? fetch(m_alphaSample, x) : max;
        if (m_premultiplied && a == 0) {
            out[x] = 0;
            continue;
        }
        const quint32 alpha = quint32(narrow[a]) << 24;
        switch (m_colour) {
        case Colour::Grey: {
            quint32 v = fetch(0, x);
            if (m_inverted)
                v = max - v;
            out[x] = alpha | straight(v, a) * 0x010101u;
            break;
        }
        case Colour::Rgb:
            out[x] = alpha | straight(fetch(0, x), a) << 16 | straight(fetch(1, x), a) << 8 | straight(fetch(2, x), a);
            break;
        case Colour::Palette:
            out[x] = alpha | (m_palette[fetch(0, x)] & 0xFFFFFFu);
            break;
        case Colour::Cmyk: {
            // libtiff's rule for 8-bit CMYK: each channel (255 - k) * (255 - c) / 255, truncated.
            const quint32 k = 255 - narrow[fetch(3, x)];
            const quint32 r = k * (255 - narrow[fetch(0, x)]) / 255;
            const quint32 g = k * (255 - narrow[fetch(1, x)]) / 255;
            const quint32 b = k * (255 - narrow[fetch(2, x)]) / 255;
            out[x] = alpha | r << 16 | g << 8 | b;
            break;
        }
        }
    }
}

template <typename Fetch>
void TiffDecoder::convertFloats(Fetch fetch, int count, quint32 *out) const
{
    const bool alpha = m_alphaSample >= 0;
    const bool rgb = m_colour == Colour::Rgb;
    // Straight alpha keeps the colour stored under a transparent pixel; premultiplied colour is
    // divided by its alpha, and where that is 0 nothing is left of it.
    for (int x = 0; x < count; ++x) {
        float c[3] = {fetch(0, x), 0, 0};
        c[1] = rgb ? fetch(1, x) : c[0];
        c[2] = rgb ? fetch(2, x) : c[0];
        const float a = alpha ? fetch(m_alphaSample, x) : 1.0f;
        if (m_premultiplied) {
            if (!(a > 0.0f)) {
                out[x] = 0;
                continue;
            }
            for (float &v : c)
                v /= std::min(a, 1.0f);
        }
        out[x] = quint32(alpha ? floatToByte(a) : 255) << 24 | quint32(floatToByte(c[0])) << 16
            | quint32(floatToByte(c[1])) << 8 | floatToByte(c[2]);
    }
}

void TiffDecoder::convert(const uchar *const *rows, int count, quint32 *out) const
{
    const quint64 spp = quint64(m_samples);
    if (m_float) {
        if (m_planar)
            convertFloats([&](int s, int x) { return floatAt(rows[s], quint64(x)); }, count, out);
        else
            convertFloats([&](int s, int x) { return floatAt(rows[0], quint64(x) * spp + quint64(s)); }, count, out);
        return;
    }
    if (m_bits == 8 && !m_planar) {
        const uchar *in = rows[0];
        if (m_colour == Colour::Rgb && m_alphaSample < 0) { // the common case, kept tight
            for (int x = 0; x < count; ++x, in += spp)
                out[x] = 0xFF000000u | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
            return;
        }
        if (m_colour == Colour::Grey && m_alphaSample < 0 && !m_inverted && spp == 1) {
            for (int x = 0; x < count; ++x)
                out[x] = 0xFF000000u | quint32(in[x]) * 0x010101u;
            return;
        }
        convertIntegers([&](int s, int x) { return quint32(in[quint64(x) * spp + quint64(s)]); }, count, out);
        return;
    }
    if (m_bits == 16) {
        if (m_planar)
            convertIntegers([&](int s, int x) { return quint32(wordAt(rows[s], quint64(x))); }, count, out);
        else
            convertIntegers(
                [&](int s, int x) { return quint32(wordAt(rows[0], quint64(x) * spp + quint64(s))); }, count, out);
        return;
    }
    const int bits = m_bits;
    if (m_planar)
        convertIntegers([&](int s, int x) { return bitsAt(rows[s], quint64(x), bits); }, count, out);
    else
        convertIntegers([&](int s, int x) { return bitsAt(rows[0], quint64(x) * spp + quint64(s), bits); }, count, out);
}

} // namespace picunite::imagefiles::tiff
