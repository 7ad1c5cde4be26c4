#pragma once

#include "base/bytes.h"
#include "imagefiles/core/causes.h"

#include <QRgb>
#include <QString>

#include <array>
#include <optional>

// One parse of a BMP file's headers, for every version the format has had:
//   12          BITMAPCOREHEADER (OS/2 1.x): 16-bit unsigned sizes, 3-byte colour table entries
//   16..64      OS/2 2.x (BITMAPINFOHEADER2), except 40, 52 and 56; fields past the header's size are 0
//   40          BITMAPINFOHEADER; with bit fields, three masks (four with alpha) follow it
//   52, 56      the same with the red/green/blue masks, then the alpha mask too, inside the header
//   108, 124    BITMAPV4HEADER, BITMAPV5HEADER (colour space and profile ignored)
// Other sizes from 40 up are read as the largest Windows version they hold.
//
// Data offset rule: an offset at or past the end of the headers (file header, info header and the
// masks that follow a 40-byte header) is honoured, and the colour table is whatever lies between the
// headers and that offset, up to the declared count: a table cut short by the offset is shorter, never
// read from the pixels. An offset that points back into the headers is ignored: the pixels are taken to
// follow the declared colour table directly, the layout of a packed DIB (as Windows and Qt read it).
namespace picunite::imagefiles {

// The parse never needs more than this many bytes from the start of the file.
inline constexpr quint64 BmpHeadBytes = 64 * 1024;

enum class BmpLayout : uchar {
    Rows, // uncompressed rows of rowStride bytes, 4-byte aligned
    Rle8,
    Rle4,
};

struct BmpHeader
{
    quint32 headerSize = 0; // the info header's size, as stored
    qint64 width = 0; // > 0
    qint64 height = 0; // > 0; topDown gives the order of the rows
    bool topDown = false;
    int bitCount = 0; // 1, 2, 4, 8, 16, 24 or 32
    quint32 compression = 0; // as stored
    BmpLayout layout = BmpLayout::Rows;
    quint64 dataOffset = 0; // where the pixel data begins (after the rule above)
    quint64 rowStride = 0; // bytes per stored row (Rows only)
    // For 16 and 32 bits: the masks in use (the defaults 5-5-5 and 8-8-8 when uncompressed; the
    // alpha mask is 0 then, so 32-bit BI_RGB is opaque, as Windows and Qt read it). 0 elsewhere.
    quint32 redMask = 0;
    quint32 greenMask = 0;
    quint32 blueMask = 0;
    quint32 alphaMask = 0;
    // For 1..8 bits: opaque colours; entries past the file's table (paletteSize) are opaque black.
    std::array<QRgb, 256> palette{};
    int paletteSize = 0;

    bool hasAlpha() const { return alphaMask != 0; }
    bool isOs2() const
    {
        return headerSize < 40 || (headerSize <= 64 && headerSize != 40 && headerSize != 52 && headerSize != 56);
    }
};

struct BmpParse
{
    std::optional<BmpHeader> header;
    Cause cause; // when header is empty: causes::truncated(), unsupportedVariant(), badHeader()
};

// Parses the headers and colour table of a BMP. `head` is the start of the file, at least
// min(fileSize, BmpHeadBytes) bytes of it (the whole file will do); `fileSize` is the file's full
// size. For Rows, a file too short for its rows is refused here as truncated (the last row's padding
// may be missing); a run-length stream is bounded as it is decoded. Sizes are not held to any limit.
BmpParse parseBmpHeader(Bytes head, quint64 fileSize);
inline BmpParse parseBmpHeader(Bytes file)
{
    return parseBmpHeader(file, file.size());
}

} // namespace picunite::imagefiles
