#pragma once

#include "core/bytes.h"
#include "imagefile.h"

#include <vector>

// The two PNG decoders behind readPng and the chunk walk they share. The walk settles everything
// that lies outside the compressed rows (chunk lengths, CRCs, order, which PLTE and tRNS count), so
// that both decoders start from the same facts and give the same pixels, or both refuse.
namespace picunite::imagefiles::png {

enum ColourType : int { Grey = 0, Rgb = 2, Indexed = 3, GreyAlpha = 4, Rgba = 6 };

// The seven passes of an interlaced picture (Adam7): each takes every dx-th pixel from x0 on of
// every dy-th row from y0 on.
struct Pass
{
    quint32 x0, y0, dx, dy;
    quint64 columns(quint32 width) const { return width > x0 ? (width - x0 + dx - 1) / dx : 0; }
    quint64 rows(quint32 height) const { return height > y0 ? (height - y0 + dy - 1) / dy : 0; }
};
inline constexpr Pass Adam7[7]
    = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

struct Layout
{
    quint32 width = 0;
    quint32 height = 0;
    int bitDepth = 0;
    int colourType = Grey;
    bool interlaced = false;
    // The palette in effect (3 bytes an entry, at most 2^depth entries for an indexed picture), and
    // the tRNS payload in effect, empty when there is none. Both as libpng takes them: a second
    // tRNS, a tRNS of the wrong length, or one before the PLTE of an indexed picture is ignored,
    // and a PLTE after a tRNS cancels it.
    Bytes palette;
    Bytes transparency;
    // Every IDAT payload, in file order; together they are one zlib stream.
    std::vector<Bytes> imageData;
    quint64 imageDataSize = 0;

    int channels() const;
    bool hasAlpha() const { return (colourType & 4) != 0 || !transparency.empty(); }
    // Bytes of one row of samples, and of all rows each with its filter byte (non-interlaced).
    quint64 rowBytes() const;
    quint64 filteredSize() const;
    // All that the stream inflates to: filteredSize(), or for an interlaced picture the seven
    // passes' rows (Adam7), each with its filter byte.
    quint64 inflatedSize() const;
    // Whether the filtered rows can be inflated into the tail of the picture's own buffer (made at
    // most 1 MiB longer): progressive 8-bit kinds, whose rows are no wider than 4 bytes a pixel.
    bool rowsFitInPicture() const;
};

// Walks the whole file: the signature, every chunk's length against the file and its CRC, IHDR
// first and valid, the IDATs consecutive, IEND present. Refuses an IHDR over `limits` as soon as it
// is read. Empty on success, else the cause.
Cause walkChunks(Bytes file, Layout &layout, const SizeLimits &limits);

// Pictures whose filtered rows fit in the picture's buffer, or else in `budget` bytes beside it.
bool fastPathCovers(const Layout &layout, quint64 budget);

// The filtered rows held whole beside the picture (16-bit and interlaced kinds): at most this
// much more memory than the picture.
inline constexpr quint64 FastPathBudget = quint64(1) << 30;

// The walked file's rows inflated by libdeflate in one call, unfiltered and converted row by row
// (an interlaced picture's pass by pass, each pixel put in its place). The stream must fill the
// rows exactly and end with the last IDAT.
ReadResult decodeFast(const Layout &layout);

// The walked file through libpng, for every kind: the path for pictures over the fast path's
// budget, and the reference the fast path is held to.
ReadResult decodeWithLibpng(Bytes file, const Layout &layout);

} // namespace picunite::imagefiles::png
