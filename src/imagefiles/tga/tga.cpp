#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/tga/tgafile.h"

#include <array>
#include <vector>

// Truevision TGA, 1.0 and 2.0 (Truevision's TGA file format document, version 2.0, 1991):
// an 18-byte header, an image ID, an optional colour map, then the pixels, raw or run-length
// packed; 2.0 files end in a 26-byte footer that may point at an extension area.
namespace picunite::imagefiles {

namespace {

constexpr std::size_t HeaderSize = 18;
constexpr std::size_t FooterSize = 26;
constexpr std::size_t ExtensionSize = 495;
constexpr std::size_t ExtensionAttributesAt = 494;

enum class Kind { ColourMapped, TrueColour, Grey };

struct Header
{
    Kind kind;
    bool rle;
    quint32 idLength;
    quint32 mapType;
    quint32 mapFirst;
    quint32 mapLength;
    quint32 mapEntryBits;
    quint32 width;
    quint32 height;
    quint32 pixelBits;
    quint32 alphaBits;
    bool rightToLeft;
    bool topDown;
    quint32 interleave;
};

// An n-bit channel to the full 8-bit range, rounded (5 bits: round(v * 255 / 31)).
constexpr std::array<uchar, 32> fiveBitLevels = [] {
    std::array<uchar, 32> levels{};
    for (unsigned v = 0; v < 32; ++v)
        levels[v] = uchar((v * 255 + 15) / 31);
    return levels;
}();

// 15- and 16-bit pixels and map entries are little-endian A RRRRR GGGGG BBBBB; the attribute
// bit A set means opaque.
QRgb from16(const uchar *p, bool alpha)
{
    const unsigned v = le16(p);
    const uint a = alpha && !(v & 0x8000) ? 0 : 255;
    return qRgba(fiveBitLevels[(v >> 10) & 31], fiveBitLevels[(v >> 5) & 31], fiveBitLevels[v & 31], int(a));
}

// Colour from `bits` bits of stored B, G, R (and A) bytes.
QRgb fromTrueColour(const uchar *p, quint32 bits, bool alpha)
{
    switch (bits) {
    case 15:
    case 16:
        return from16(p, alpha && bits == 16);
    case 24:
        return qRgb(p[2], p[1], p[0]);
    default:
        return qRgba(p[2], p[1], p[0], alpha ? p[3] : 255);
    }
}

// Whether the attribute bits are alpha. A 2.0 extension area says so outright (types 3 and 4, and
// 0, 1 and 2 for none). Without one, the fourth byte of a 32-bit pixel or map entry is alpha
// whatever the image descriptor's count of attribute bits says (writers leave that count 0 on
// pictures with real alpha, and other readers take the byte as alpha); for 16 bits and grey the
// count decides.
enum class AlphaUse { None, Straight, Premultiplied };

bool hasFooter(Bytes file)
{
    return file.size() >= HeaderSize + FooterSize
        && std::memcmp(file.data() + file.size() - FooterSize + 8, "TRUEVISION-XFILE.\0", 18) == 0;
}

// Whether the colours come from 32-bit values, pixels or map entries.
bool thirtyTwoBit(const Header &header)
{
    return header.kind == Kind::ColourMapped ? header.mapEntryBits == 32
                                             : header.kind == Kind::TrueColour && header.pixelBits == 32;
}

AlphaUse alphaUse(Bytes file, const Header &header)
{
    if (hasFooter(file)) {
        const quint32 extension = le32(file.data() + file.size() - FooterSize);
        if (extension >= HeaderSize && has(file, extension, ExtensionSize) && le16(&file[extension]) >= ExtensionSize) {
            switch (file[extension + ExtensionAttributesAt]) {
            case 3:
                return AlphaUse::Straight;
            case 4:
                return AlphaUse::Premultiplied;
            default: // 0: none, 1 and 2: undefined data to ignore
                return AlphaUse::None;
            }
        }
    }
    return header.alphaBits > 0 || thirtyTwoBit(header) ? AlphaUse::Straight : AlphaUse::None;
}

// A 32-bit picture whose every alpha byte is 0 was written by a tool that leaves that byte unused:
// it is opaque, not invisible. Returns whether it was.
bool opaqueIfAlphaUnused(QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(row[x]) != 0)
                return false;
    }
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] |= 0xFF000000u;
    }
    return true;
}

// Empty when the header describes a kind we read, else the refusal.
Cause check(const Header &h)
{
    if (h.interleave != 0)
        return causes::unsupportedVariant();
    if (h.width == 0 || h.height == 0)
        return causes::damaged();
    switch (h.kind) {
    case Kind::ColourMapped:
        if (h.mapType != 1)
            return causes::damaged();
        if (h.pixelBits != 8 && h.pixelBits != 16)
            return causes::unsupportedVariant();
        break;
    case Kind::TrueColour:
        if (h.pixelBits != 15 && h.pixelBits != 16 && h.pixelBits != 24 && h.pixelBits != 32)
            return causes::unsupportedVariant();
        break;
    case Kind::Grey:
        if (h.pixelBits != 8 && h.pixelBits != 16) // 16: grey and alpha
            return causes::unsupportedVariant();
        break;
    }
    // A map beside true-colour or grey pixels is skipped unread, whatever its entry size.
    if (h.kind == Kind::ColourMapped && h.mapLength > 0 && h.mapEntryBits != 15 && h.mapEntryBits != 16
        && h.mapEntryBits != 24 && h.mapEntryBits != 32)
        return causes::unsupportedVariant();
    return {};
}

// Walks the output in file order: rows bottom-up unless the descriptor says top-down, each row
// left to right unless it says right-to-left.
class Cursor
{
public:
    Cursor(QImage &image, bool topDown, bool rightToLeft)
        : image(image)
        , width(quint32(image.width()))
        , height(quint32(image.height()))
        , topDown(topDown)
        , rightToLeft(rightToLeft)
    {
        startRow();
    }

    quint64 remaining() const { return quint64(height - y) * width - x; }

    void put(QRgb pixel)
    {
        row[rightToLeft ? width - 1 - x : x] = pixel;
        if (++x == width) {
            x = 0;
            if (++y < height)
                startRow();
        }
    }

private:
    void startRow() { row = reinterpret_cast<QRgb *>(image.scanLine(int(topDown ? y : height - 1 - y))); }

    QImage &image;
    const quint32 width;
    const quint32 height;
    const bool topDown;
    const bool rightToLeft;
    quint32 x = 0;
    quint32 y = 0;
    QRgb *row = nullptr;
};

// Straight alpha from premultiplied: each channel c / a, rounded and clamped (a stored channel
// may exceed its alpha); a fully transparent pixel keeps no colour.
void unpremultiply(QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const uint a = uint(qAlpha(row[x]));
            if (a == 255)
                continue;
            if (a == 0) {
                row[x] = 0;
                continue;
            }
            auto channel = [a](int c) { return int(std::min<uint>(255, (uint(c) * 255 + a / 2) / a)); };
            row[x] = qRgba(channel(qRed(row[x])), channel(qGreen(row[x])), channel(qBlue(row[x])), int(a));
        }
    }
}

// The 18-byte header's fields, or why the file is not a TGA we read (an empty cause: it is).
Cause readHeader(const uchar *h, Header &header)
{
    const quint32 imageType = h[2];
    switch (imageType) {
    case 1:
    case 9:
        header.kind = Kind::ColourMapped;
        break;
    case 2:
    case 10:
        header.kind = Kind::TrueColour;
        break;
    case 3:
    case 11:
        header.kind = Kind::Grey;
        break;
    case 0: // no image data
    case 32: // Huffman, delta and run-length, two forms
    case 33:
        return causes::unsupportedVariant();
    default: // with no signature to go by, a name ending in .tga is all that made this a TGA
        return causes::unrecognised();
    }
    header.rle = imageType >= 9;
    header.idLength = h[0];
    header.mapType = h[1];
    header.mapFirst = le16(h + 3);
    header.mapLength = le16(h + 5);
    header.mapEntryBits = h[7];
    header.width = le16(h + 12);
    header.height = le16(h + 14);
    header.pixelBits = h[16];
    header.alphaBits = h[17] & 0x0F;
    header.rightToLeft = (h[17] & 0x10) != 0;
    header.topDown = (h[17] & 0x20) != 0;
    header.interleave = h[17] >> 6;
    if (header.mapType > 1)
        return causes::unrecognised();
    return check(header);
}

// One stored pixel's colour: through the colour map (from its first entry; an index outside it
// is black), grey with or without alpha, or true colour.
class PixelColours
{
public:
    PixelColours(const Header &header, Bytes body, quint64 mapAt, quint64 mapEntryBytes, bool alpha)
        : m_header(header)
        , m_pixelAlpha(alpha && (header.pixelBits == 16 || header.pixelBits == 32))
    {
        if (header.kind != Kind::ColourMapped)
            return;
        m_lookup.assign(std::size_t(1) << header.pixelBits, qRgb(0, 0, 0));
        const bool entryAlpha = alpha && (header.mapEntryBits == 16 || header.mapEntryBits == 32);
        for (quint64 i = 0; i < header.mapLength && header.mapFirst + i < m_lookup.size(); ++i)
            m_lookup[header.mapFirst + i]
                = fromTrueColour(&body[mapAt + i * mapEntryBytes], header.mapEntryBits, entryAlpha);
    }

    QRgb operator()(const uchar *p) const
    {
        switch (m_header.kind) {
        case Kind::ColourMapped:
            return m_lookup[m_header.pixelBits == 8 ? p[0] : le16(p)];
        case Kind::Grey:
            return qRgba(p[0], p[0], p[0], m_pixelAlpha ? p[1] : 255);
        case Kind::TrueColour:
            break;
        }
        return fromTrueColour(p, m_header.pixelBits, m_pixelAlpha);
    }

private:
    const Header &m_header;
    const bool m_pixelAlpha;
    std::vector<QRgb> m_lookup;
};

// Run-length packets from `at` until every pixel is put. Packets may run on from one row into the
// next (1.0 writers do); none may run past the last pixel, so a longer count is clipped.
Cause readPackets(Bytes body, quint64 at, quint64 pixelBytes, const PixelColours &colour, Cursor &cursor)
{
    while (cursor.remaining() > 0) {
        if (!has(body, at, 1))
            return causes::truncated();
        const uchar packet = body[at++];
        const quint64 count = std::min<quint64>((packet & 0x7F) + 1, cursor.remaining());
        if (packet & 0x80) {
            if (!has(body, at, pixelBytes))
                return causes::truncated();
            const QRgb pixel = colour(&body[at]);
            at += pixelBytes;
            for (quint64 i = 0; i < count; ++i)
                cursor.put(pixel);
        } else {
            if (!has(body, at, count * pixelBytes))
                return causes::truncated();
            for (quint64 i = 0; i < count; ++i, at += pixelBytes)
                cursor.put(colour(&body[at]));
        }
    }
    return {};
}

// The decoded picture in its stored form, its alpha as the file means it.
ReadResult finishAlpha(QImage image, const Header &header, AlphaUse use)
{
    if (use != AlphaUse::None && thirtyTwoBit(header) && opaqueIfAlphaUnused(image))
        return {toStoredForm(std::move(image)), {}};
    if (use == AlphaUse::Premultiplied)
        unpremultiply(image);
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

} // namespace

ReadResult readTga(Bytes file, const ReadOptions &options)
{
    if (file.size() < HeaderSize)
        return {{}, causes::truncated()};
    Header header{};
    if (const Cause refused = readHeader(file.data(), header); !refused.isEmpty())
        return {{}, refused};
    if (const Cause refused = sizeRefusal(header.width, header.height, options.limits); !refused.isEmpty())
        return {{}, refused};

    // A 2.0 file's pixels end before its footer: pixels that run into it were cut short.
    const Bytes body = hasFooter(file) ? file.first(file.size() - FooterSize) : file;
    const quint64 mapEntryBytes = header.mapType == 1 ? (quint64(header.mapEntryBits) + 7) / 8 : 0;
    const quint64 mapAt = HeaderSize + header.idLength;
    const quint64 mapBytes = header.mapType == 1 ? quint64(header.mapLength) * mapEntryBytes : 0;
    const quint64 dataAt = mapAt + mapBytes;
    if (!has(body, mapAt, mapBytes))
        return {{}, causes::truncated()};

    const AlphaUse use = alphaUse(file, header);
    const bool alpha = use != AlphaUse::None;
    const quint64 pixelBytes = (quint64(header.pixelBits) + 7) / 8;
    const quint64 pixels = quint64(header.width) * header.height;
    // The fewest bytes that could hold every pixel: raw, one per pixel; run-length, one packet
    // (a count and one pixel) per 128. A file shorter than that is refused before allocating.
    const quint64 leastData = header.rle ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes;
    if (!has(body, dataAt, leastData))
        return {{}, causes::truncated()};

    const PixelColours colour(header, body, mapAt, mapEntryBytes, alpha);
    QImage image
        = newPicture(int(header.width), int(header.height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    Cursor cursor(image, header.topDown, header.rightToLeft);
    if (!header.rle) {
        quint64 at = dataAt;
        for (quint64 i = 0; i < pixels; ++i, at += pixelBytes)
            cursor.put(colour(&body[at]));
    } else if (const Cause refused = readPackets(body, dataAt, pixelBytes, colour, cursor); !refused.isEmpty()) {
        return {{}, refused};
    }
    return finishAlpha(std::move(image), header, use);
}

} // namespace picunite::imagefiles
