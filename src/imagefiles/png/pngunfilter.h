#pragma once

#include <QtGlobal>

#include <cstddef>

// Reversing PNG's per-row filters (ISO/IEC 15948, clause 9), in place.
namespace picunite::imagefiles::png {

// Reverses filter `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) on `row`, `length` bytes
// following the row's filter byte. `prior` is the previous row, already unfiltered; for the first
// row of a picture it must be `length` zero bytes. `bpp` is the number of bytes of a whole pixel,
// 1 for pixels narrower than a byte, at most 8. False, leaving the row as it was, for a filter
// type above 4.
bool unfilterRow(uchar filter, uchar *row, const uchar *prior, std::size_t length, int bpp);

// Two consecutive rows, `lower` the one after `upper`: the same as unfilterRow on `upper`, then on
// `lower` against `upper`. Two Paeth rows of 3- or 4-byte pixels are reversed together, which
// takes little more time than one. False, with the rows in an unspecified state, for a filter
// type above 4.
bool unfilterRowPair(
    uchar upperFilter, uchar *upper, uchar lowerFilter, uchar *lower, const uchar *prior, std::size_t length, int bpp);

// The same, one byte at a time in plain C++: the reference the vector code is tested against.
bool unfilterRowScalar(uchar filter, uchar *row, const uchar *prior, std::size_t length, int bpp);

} // namespace picunite::imagefiles::png
