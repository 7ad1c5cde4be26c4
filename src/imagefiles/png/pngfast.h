#pragma once

#include "base/bytes.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/png/pngchunks.h"

#include <vector>

// The two PNG decoders behind readPng, after the chunk walk (pngchunks.h) they share with the band
// reader, and the conversion of unfiltered rows to pixels that all three use.
namespace picunite::imagefiles::png {

// Pictures whose filtered rows fit in the picture's buffer, or else in `budget` bytes beside it.
bool fastPathCovers(const Layout &layout, quint64 budget);

// The filtered rows held whole beside the picture (16-bit and interlaced kinds): at most this
// much more memory than the picture.
inline constexpr quint64 FastPathBudget = quint64(1) << 30;

// The walked file's rows inflated by libdeflate in one call (by the streaming inflater when the
// stream goes on past the rows), unfiltered and converted row by row (an interlaced picture's pass
// by pass, each pixel put in its place).
ReadResult decodeFast(Bytes file, const Layout &layout);

// The walked file's rows inflated a row at a time by the streaming inflater into the picture:
// the path for pictures whose filtered rows are over the fast path's budget.
ReadResult decodeStreamed(Bytes file, const Layout &layout);

// One unfiltered row of samples into one row of pixels: RGB32, or straight ARGB32 where the
// picture has alpha. A tRNS colour is compared with the samples at 16 bits for 16-bit pictures,
// and with its low `depth` bits otherwise, as libpng compares it.
class RowConverter
{
public:
    explicit RowConverter(const Layout &layout);
    void convert(const uchar *row, quint32 *out, int width) const;

private:
    void greyLow(const uchar *row, quint32 *out, int width, int depth) const;

    const Layout &m_layout;
    quint32 m_palette[256];
    quint32 m_key[3] = {0, 0, 0};
    bool m_keyed = false;
};

} // namespace picunite::imagefiles::png
