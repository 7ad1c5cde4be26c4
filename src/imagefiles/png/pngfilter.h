#pragma once

#include <QtGlobal>

#include <cstddef>

// PNG's per-row filters (ISO/IEC 15948, clause 9) for the writer: rows packed to bytes and
// filtered by the filter of least cost.
namespace picunite::imagefiles::png {

// A row of RGB32 or ARGB32 pixels packed as PNG's RGB (3 bytes a pixel) or RGBA (4) bytes.
void packRow(const quint32 *in, int width, bool alpha, uchar *out);

// One filtered row (its filter byte first, then `n` bytes) from the packed row `raw` and the one
// above it, `prior` (`n` zero bytes before the first row); `bpp` bytes a pixel. Of the five
// filters, the first whose bytes, read as signed, sum to the least magnitude wins; that sum is
// returned.
quint64 filterRow(const uchar *raw, const uchar *prior, std::size_t n, int bpp, uchar *out);

} // namespace picunite::imagefiles::png
