#include "pngunfilter.h"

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

// One pixel of Bpp bytes in the low lanes of a vector; the lanes above it are zero on load and
// never stored.
template <int Bpp>
inline __m128i loadPixel(const uchar *p)
{
    if constexpr (Bpp <= 4) {
        quint32 v = 0;
        std::memcpy(&v, p, Bpp);
        return _mm_cvtsi32_si128(int(v));
    } else {
        quint64 v = 0;
        std::memcpy(&v, p, Bpp);
        return _mm_cvtsi64_si128(qint64(v));
    }
}

template <int Bpp>
inline void storePixel(uchar *p, __m128i pixel)
{
    if constexpr (Bpp <= 4) {
        const auto v = quint32(_mm_cvtsi128_si32(pixel));
        std::memcpy(p, &v, Bpp);
    } else {
        const auto v = quint64(_mm_cvtsi128_si64(pixel));
        std::memcpy(p, &v, Bpp);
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
        a = _mm_add_epi8(loadPixel<Bpp>(row + i), a);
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
        const __m128i b = loadPixel<Bpp>(prior + i);
        // avg_epu8 rounds up; the filter rounds down, which differs exactly where a + b is odd.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(loadPixel<Bpp>(row + i), mean);
        storePixel<Bpp>(row + i, a);
    }
    averageFrom(row, prior, i, length, Bpp);
}

inline __m128i abs16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i select(__m128i mask, __m128i ifSet, __m128i ifClear)
{
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// Paeth's predictor needs a + b - 2c, which leaves the byte range: 16-bit lanes, one per byte.
template <int Bpp>
void paethVector(uchar *row, const uchar *prior, std::size_t length)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    __m128i a = zero;
    __m128i c = zero;
    std::size_t i = 0;
    for (; i + Bpp <= length; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(loadPixel<Bpp>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(loadPixel<Bpp>(row + i), zero);
        const __m128i towardsB = _mm_sub_epi16(b, c); // p - a
        const __m128i towardsA = _mm_sub_epi16(a, c); // p - b
        const __m128i pa = abs16(towardsB);
        const __m128i pb = abs16(towardsA);
        const __m128i pc = abs16(_mm_add_epi16(towardsB, towardsA)); // p - c
        const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
        // Ties go to a, then b, as the filter's definition orders them.
        const __m128i nearest = select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
        a = _mm_and_si128(_mm_add_epi16(x, nearest), lowByte);
        storePixel<Bpp>(row + i, _mm_packus_epi16(a, a));
        c = b;
    }
    paethFrom(row, prior, i, length, Bpp);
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
