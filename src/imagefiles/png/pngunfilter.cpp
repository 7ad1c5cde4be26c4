#include "imagefiles/png/pngunfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace picunite::imagefiles::png {

namespace {

inline uchar paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

// Each filter from byte `from` on, the earlier bytes already reversed: the vector code hands its
// tail (a row that is not a whole number of vectors or pixels) to these.
void subFrom(uchar *row, std::size_t from, std::size_t length, int bpp)
{
    for (std::size_t i = std::max<std::size_t>(from, std::size_t(bpp)); i < length; ++i)
        row[i] = uchar(row[i] + row[i - bpp]);
}

void upFrom(uchar *row, const uchar *prior, std::size_t from, std::size_t length)
{
    for (std::size_t i = from; i < length; ++i)
        row[i] = uchar(row[i] + prior[i]);
}

void averageFrom(uchar *row, const uchar *prior, std::size_t from, std::size_t length, int bpp)
{
    for (std::size_t i = from; i < length; ++i) {
        const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
        row[i] = uchar(row[i] + ((a + prior[i]) >> 1));
    }
}

void paethFrom(uchar *row, const uchar *prior, std::size_t from, std::size_t length, int bpp)
{
    for (std::size_t i = from; i < length; ++i) {
        const bool first = i < std::size_t(bpp);
        row[i] = uchar(row[i] + paeth(first ? 0 : row[i - bpp], prior[i], first ? 0 : prior[i - bpp]));
    }
}

#if defined(__SSE2__)

// One pixel of Bpp bytes in the low lanes of a vector. Where the row has 8 bytes left it is one
// 8-byte load, the lanes above the pixel holding the next pixel's bytes (never stored, and no lane
// reaches into another); only at the row's end is it put together byte by byte. Bytes copied
// through memory in pieces would stall the load that follows them.
template <int Bpp>
inline __m128i loadPixel(const uchar *p, std::size_t left)
{
    if (left >= 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    quint64 v = 0;
    for (int i = 0; i < Bpp; ++i)
        v |= quint64(p[i]) << (8 * i);
    return _mm_cvtsi64_si128(qint64(v));
}

// Stores exactly the pixel's Bpp bytes, in whole words where the width allows.
template <int Bpp>
inline void storePixel(uchar *p, __m128i pixel)
{
    const auto v = quint64(_mm_cvtsi128_si64(pixel));
    if constexpr (Bpp == 3) {
        const auto low = quint16(v);
        std::memcpy(p, &low, 2);
        p[2] = uchar(v >> 16);
    } else if constexpr (Bpp == 4) {
        const auto word = quint32(v);
        std::memcpy(p, &word, 4);
    } else if constexpr (Bpp == 6) {
        const auto word = quint32(v);
        const auto high = quint16(v >> 32);
        std::memcpy(p, &word, 4);
        std::memcpy(p + 4, &high, 2);
    } else {
        static_assert(Bpp == 8);
        std::memcpy(p, &v, 8);
    }
}

void upVector(uchar *row, const uchar *prior, std::size_t length)
{
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), _mm_add_epi8(x, b));
    }
    upFrom(row, prior, i, length);
}

// Sub, Average and Paeth carry a dependency from each pixel to the next, so they go a pixel at a
// time, with all of a pixel's bytes in one vector.
template <int Bpp>
void subVector(uchar *row, std::size_t length)
{
    __m128i a = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + Bpp <= length; i += Bpp) {
        a = _mm_add_epi8(loadPixel<Bpp>(row + i, length - i), a);
        storePixel<Bpp>(row + i, a);
    }
    subFrom(row, i, length, Bpp);
}

template <int Bpp>
void averageVector(uchar *row, const uchar *prior, std::size_t length)
{
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + Bpp <= length; i += Bpp) {
        const __m128i b = loadPixel<Bpp>(prior + i, length - i);
        // avg_epu8 rounds up; the filter rounds down, which differs exactly where a + b is odd.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(loadPixel<Bpp>(row + i, length - i), mean);
        storePixel<Bpp>(row + i, a);
    }
    averageFrom(row, prior, i, length, Bpp);
}

inline __m128i select(__m128i mask, __m128i ifSet, __m128i ifClear)
{
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// Paeth's predictor in 16-bit lanes, one per byte, without the three distances: with
// t = 3c - (a + b), it is max(a, b) where t <= min(a, b), else min(a, b) where max(a, b) <= t, else
// c. That is the same choice, ties included (checked for all 2^24 inputs), in fewer dependent steps
// from a, which is what bounds a filter whose every pixel waits for the one before.
inline __m128i paethPredict(__m128i a, __m128i b, __m128i c)
{
    const __m128i t = _mm_sub_epi16(_mm_add_epi16(c, _mm_add_epi16(c, c)), _mm_add_epi16(a, b));
    const __m128i low = _mm_min_epi16(a, b);
    const __m128i high = _mm_max_epi16(a, b);
    const __m128i lowOrC = select(_mm_cmpgt_epi16(high, t), c, low);
    return select(_mm_cmpgt_epi16(t, low), lowOrC, high);
}

template <int Bpp>
void paethVector(uchar *row, const uchar *prior, std::size_t length)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    __m128i a = zero;
    __m128i c = zero;
    std::size_t i = 0;
    for (; i + Bpp <= length; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(loadPixel<Bpp>(prior + i, length - i), zero);
        const __m128i x = _mm_unpacklo_epi8(loadPixel<Bpp>(row + i, length - i), zero);
        a = _mm_and_si128(_mm_add_epi16(x, paethPredict(a, b, c)), lowByte);
        storePixel<Bpp>(row + i, _mm_packus_epi16(a, a));
        c = b;
    }
    paethFrom(row, prior, i, length, Bpp);
}

// Two Paeth rows of pixels of at most 4 bytes in one vector: the upper row's pixel k in the low
// half, the lower row's pixel k - 1 in the high half, whose byte above is the upper pixel just
// computed and whose upper-left byte is the vector's previous "above". One chain of dependent
// steps then carries two pixels.
template <int Bpp>
void paethPair(uchar *upper, uchar *lower, const uchar *prior, std::size_t length)
{
    static_assert(Bpp <= 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    const __m128i lowHalf = _mm_set_epi64x(0, -1);
    const std::size_t pixels = length / Bpp;
    __m128i out = zero; // upper pixel k - 1 | lower pixel k - 2
    __m128i above = zero; // what `out` was predicted from as b
    const auto step = [&](std::size_t k, bool upperPixel, bool lowerPixel) {
        const std::size_t at = k * Bpp;
        const __m128i b0 = upperPixel ? _mm_unpacklo_epi8(loadPixel<Bpp>(prior + at, length - at), zero) : zero;
        const __m128i xUpper = upperPixel ? _mm_unpacklo_epi8(loadPixel<Bpp>(upper + at, length - at), zero) : zero;
        const __m128i xLower
            = lowerPixel ? _mm_unpacklo_epi8(loadPixel<Bpp>(lower + at - Bpp, length - at + Bpp), zero) : zero;
        const __m128i c = above;
        above = _mm_unpacklo_epi64(b0, out);
        out = _mm_and_si128(_mm_add_epi16(_mm_unpacklo_epi64(xUpper, xLower), paethPredict(out, above, c)), lowByte);
        if (!lowerPixel)
            out = _mm_and_si128(out, lowHalf); // the lower row's first pixel has nothing to its left
        const __m128i bytes = _mm_packus_epi16(out, out);
        if (upperPixel)
            storePixel<Bpp>(upper + at, bytes);
        if (lowerPixel)
            storePixel<Bpp>(lower + at - Bpp, _mm_srli_si128(bytes, 4));
    };
    if (pixels == 0)
        return;
    step(0, true, false);
    for (std::size_t k = 1; k < pixels; ++k)
        step(k, true, true);
    step(pixels, false, true);
}

template <int Bpp>
void unfilterVector(uchar filter, uchar *row, const uchar *prior, std::size_t length)
{
    switch (filter) {
    case 1:
        subVector<Bpp>(row, length);
        break;
    case 2:
        upVector(row, prior, length);
        break;
    case 3:
        averageVector<Bpp>(row, prior, length);
        break;
    case 4:
        paethVector<Bpp>(row, prior, length);
        break;
    default:
        break;
    }
}

#endif

} // namespace

bool unfilterRowScalar(uchar filter, uchar *row, const uchar *prior, std::size_t length, int bpp)
{
    switch (filter) {
    case 0:
        return true;
    case 1:
        subFrom(row, 0, length, bpp);
        return true;
    case 2:
        upFrom(row, prior, 0, length);
        return true;
    case 3:
        averageFrom(row, prior, 0, length, bpp);
        return true;
    case 4:
        paethFrom(row, prior, 0, length, bpp);
        return true;
    default:
        return false;
    }
}

bool unfilterRowPair(
    uchar upperFilter, uchar *upper, uchar lowerFilter, uchar *lower, const uchar *prior, std::size_t length, int bpp)
{
#if defined(__SSE2__)
    if (upperFilter == 4 && lowerFilter == 4 && (bpp == 3 || bpp == 4) && length % std::size_t(bpp) == 0) {
        if (bpp == 3)
            paethPair<3>(upper, lower, prior, length);
        else
            paethPair<4>(upper, lower, prior, length);
        return true;
    }
#endif
    return unfilterRow(upperFilter, upper, prior, length, bpp) && unfilterRow(lowerFilter, lower, upper, length, bpp);
}

bool unfilterRow(uchar filter, uchar *row, const uchar *prior, std::size_t length, int bpp)
{
    if (filter > 4)
        return false;
#if defined(__SSE2__)
    switch (bpp) {
    case 3:
        unfilterVector<3>(filter, row, prior, length);
        return true;
    case 4:
        unfilterVector<4>(filter, row, prior, length);
        return true;
    case 6:
        unfilterVector<6>(filter, row, prior, length);
        return true;
    case 8:
        unfilterVector<8>(filter, row, prior, length);
        return true;
    default:
        if (filter == 2) {
            upVector(row, prior, length);
            return true;
        }
        break;
    }
#endif
    return unfilterRowScalar(filter, row, prior, length, bpp);
}

} // namespace picunite::imagefiles::png
