/*
 * Packs 32-bit pixels into PNG byte order and filters a packed row with whichever of the five PNG
 * filters looks cheapest. filterRow first has filterCosts score the five without writing anything,
 * then has filterBy produce the winner alone. Both walk the row with one index `i`: a plain loop
 * over the first pixel, 32-byte steps with AVX2, 16-byte steps with SSE2, then a plain loop for
 * the rest, each stage starting where the last stopped. The stages must agree byte for byte, or
 * the output would depend on the processor. The row above must be readable for the full row
 * length, as zeros for a picture's first row.
 */
#include "imagefiles/png/pngfilter.h"

// PICUNITE_SCALAR_KERNELS builds the plain loops alone, for the tests to reach them.
#if defined(__SSE2__) && !defined(PICUNITE_SCALAR_KERNELS)
#define PNGWRITE_SSE2 1
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstring>

namespace picunite::imagefiles::png {

namespace {

// The filter types of PNG, as bytes before each row.
enum Filter : uchar { None, Sub, Up, Average, Paeth };

// One filtered byte at `i`; `a` the byte `bpp` to the left (0 before the row), `up` above it, `c`
// above and left. Paeth's choice as the PNG standard states it.
inline uchar filtered(Filter f, int x, int a, int up, int c)
{
    // The arithmetic is done in int and the cast keeps the low 8 bits, so differences wrap modulo
    // 256 as PNG requires: x = 3 with a = 5 gives 254. Int also lets a + up reach 510 without
    // losing its carry before the halving.
    switch (f) {
    case None:
        return uchar(x);
    case Sub:
        return uchar(x - a);
    case Up:
        return uchar(x - up);
    case Average:
        return uchar(x - ((a + up) >> 1));
    case Paeth: {
        // With the estimate p = a + up - c, these are |p - a|, |p - up| and |p - c| simplified.
        // For a = 10, up = 20, c = 12 they are 8, 2 and 6, so `up` is chosen. Ties go to a, then
        // up, then c; a decoder breaks them in that order too, so it must not change.
        const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
        return uchar(x - ((pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c)));
    }
    }
    return 0;
}

// The filtered bytes read as signed, summed: the usual measure of how well a filter did.
inline unsigned magnitude(uchar v)
{
    // A residue of 254 stands for -2 and counts 2; the largest possible value is 128.
    return v < 128 ? v : 256u - v;
}

#if PNGWRITE_SSE2
inline __m128i magnitudes(__m128i f)
{
    // For a zero byte the subtraction wraps to 0, not 256, and the minimum is still right.
    return _mm_min_epu8(f, _mm_sub_epi8(_mm_setzero_si128(), f)); // min(v, 256 - v)
}

inline __m128i widen(__m128i v, bool high)
{
    // Zero-extends the low or high 8 bytes to 16 bits, since Paeth's differences run from -510 to
    // 510 and do not fit in a byte.
    return high ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

inline __m128i abs16(__m128i v)
{
    // SSE2 has no 16-bit absolute value, so this takes the larger of v and -v.
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction for 8 bytes widened to 16 bits.
inline __m128i paeth8(__m128i a, __m128i up, __m128i c)
{
    const __m128i pa = abs16(_mm_sub_epi16(up, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    // The two signed differences add up to a + up - 2c, as in the plain version.
    const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(up, c), _mm_sub_epi16(a, c)));
    // a where pa <= pb and pa <= pc; else up where pb <= pc; else c
    const __m128i takeA
        = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
    // SSE2 compares signed 16-bit lanes for greater, equal or less only, so "at most" is the
    // inverse of "greater". That keeps ties on the same side as the plain code.
    const __m128i takeUp = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
    const __m128i upOrC = _mm_or_si128(_mm_and_si128(takeUp, up), _mm_andnot_si128(takeUp, c));
    // Each mask lane is all ones or all zeros, so and/andnot pick one whole value per lane.
    return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, upOrC));
}

// Needs i >= b and i + 16 <= n to keep the loads inside both rows. The left neighbours come from
// the unfiltered row, so a block does not depend on results within itself even when b is less than
// 16.
inline __m128i filtered16(Filter f, const uchar *raw, const uchar *prior, std::size_t i, std::size_t b)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i - b));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
    switch (f) {
    case None:
        return x;
    case Sub:
        return _mm_sub_epi8(x, a);
    case Up:
        return _mm_sub_epi8(x, up);
    case Average: { // floor((a + up) / 2): the rounded-up average less the odd bit
        // For a = 3 and up = 4 the instruction gives 4; the sum is odd, so 1 comes off and the
        // mean is 3.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, up), _mm_and_si128(_mm_xor_si128(a, up), _mm_set1_epi8(1)));
        return _mm_sub_epi8(x, mean);
    }
    case Paeth: {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i - b));
        const __m128i low = paeth8(widen(a, false), widen(up, false), widen(c, false));
        const __m128i high = paeth8(widen(a, true), widen(up, true), widen(c, true));
        // Each prediction is one of the input bytes, so the saturating pack never alters a value.
        return _mm_sub_epi8(x, _mm_packus_epi16(low, high));
    }
    }
    return x;
}

// The same 32 bytes at a time, where the processor has AVX2 (checked once). Within each 128-bit
// half, unpacking to 16 bits and packing back keep the bytes in place, so Paeth needs no
// permute. Each returns where it stopped, for the 16-byte loop and the plain one to finish.
const bool haveAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) inline __m256i paeth16(__m256i a, __m256i up, __m256i c)
{
    const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(up, c));
    const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(_mm256_sub_epi16(up, c), _mm256_sub_epi16(a, c)));
    const __m256i notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    // The masks here mark where the later candidate wins, because blendv takes its second operand
    // where the mask is set; no inversion is needed.
    const __m256i upOrC = _mm256_blendv_epi8(up, c, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a, upOrC, notA);
}

// One block under all five filters, indexed by the Filter values, so v[k] must stay in the order
// of the enum.
struct Filtered32
{
    __m256i v[5];
};

// Computes the five results from one set of loads, with the same bounds as filtered16 but 32 bytes
// wide.
__attribute__((target("avx2"))) inline Filtered32 filtered32(
    const uchar *raw, const uchar *prior, std::size_t i, std::size_t b)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(raw + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(raw + i - b));
    const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prior + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prior + i - b));
    const __m256i mean
        = _mm256_sub_epi8(_mm256_avg_epu8(a, up), _mm256_and_si256(_mm256_xor_si256(a, up), _mm256_set1_epi8(1)));
    const __m256i low
        = paeth16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(up, zero), _mm256_unpacklo_epi8(c, zero));
    const __m256i high
        = paeth16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(up, zero), _mm256_unpackhi_epi8(c, zero));
    return {{x, _mm256_sub_epi8(x, a), _mm256_sub_epi8(x, up), _mm256_sub_epi8(x, mean),
        _mm256_sub_epi8(x, _mm256_packus_epi16(low, high))}};
}

__attribute__((target("avx2"))) std::size_t filterCostsAvx2Body(
    const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, std::size_t i, quint64 (&cost)[5])
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i total[5] = {zero, zero, zero, zero, zero};
    for (; i + 32 <= n; i += 32) {
        const Filtered32 f = filtered32(raw, prior, i, b);
        for (int k = 0; k < 5; ++k) {
            const __m256i m = _mm256_min_epu8(f.v[k], _mm256_sub_epi8(zero, f.v[k]));
            // The sum of absolute differences against zero adds each group of 8 magnitudes into a
            // 64-bit lane, at most 1024 a step, so the totals have ample room.
            total[k] = _mm256_add_epi64(total[k], _mm256_sad_epu8(m, zero));
        }
    }
    for (int k = 0; k < 5; ++k) {
        alignas(32) quint64 lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total[k]);
        // Added to, not assigned: cost already holds the first pixel's share.
        cost[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return i;
}

std::size_t filterCostsAvx2(
    const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, std::size_t i, quint64 (&cost)[5])
{
    // The processor check must come before the call, as the body contains AVX2 instructions.
    // Returning `i` unchanged leaves the work to the 16-byte loop.
    return haveAvx2 && i + 32 <= n ? filterCostsAvx2Body(raw, prior, n, b, i, cost) : i;
}

// The filter is a template parameter so that the choice is settled outside the loop. The last
// branch takes anything but Sub, Up and Average as Paeth, so None must be handled before coming
// here.
template <Filter F>
__attribute__((target("avx2"))) std::size_t filterByAvx2Loop(
    const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, std::size_t i, uchar *out)
{
    const __m256i zero = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(raw + i));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(raw + i - b));
        const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prior + i));
        __m256i v;
        if constexpr (F == Sub) {
            v = _mm256_sub_epi8(x, a);
        } else if constexpr (F == Up) {
            v = _mm256_sub_epi8(x, up);
        } else if constexpr (F == Average) {
            v = _mm256_sub_epi8(x,
                _mm256_sub_epi8(
                    _mm256_avg_epu8(a, up), _mm256_and_si256(_mm256_xor_si256(a, up), _mm256_set1_epi8(1))));
        } else {
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prior + i - b));
            const __m256i low
                = paeth16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(up, zero), _mm256_unpacklo_epi8(c, zero));
            const __m256i high
                = paeth16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(up, zero), _mm256_unpackhi_epi8(c, zero));
            v = _mm256_sub_epi8(x, _mm256_packus_epi16(low, high));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), v);
    }
    return i;
}

std::size_t filterByAvx2(
    Filter f, const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, std::size_t i, uchar *out)
{
    if (!haveAvx2 || i + 32 > n)
        return i;
    if (f == None) { // nothing to compute
        // Copies only whole 32-byte blocks: with 100 bytes left, 96 are copied and 4 remain.
        std::memcpy(out + i, raw + i, (n - i) & ~std::size_t(31));
        return i + ((n - i) & ~std::size_t(31));
    }
    switch (f) {
    case Sub:
        return filterByAvx2Loop<Sub>(raw, prior, n, b, i, out);
    case Up:
        return filterByAvx2Loop<Up>(raw, prior, n, b, i, out);
    case Average:
        return filterByAvx2Loop<Average>(raw, prior, n, b, i, out);
    default:
        return filterByAvx2Loop<Paeth>(raw, prior, n, b, i, out);
    }
}
#endif

// Filters a row of `n` bytes by `f` into `out`.
void filterBy(Filter f, const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, uchar *out)
{
    // The first pixel has no left neighbour, so a and c are 0. Running this to i = b is also what
    // keeps every later read at i - b inside the row; the test against n covers a row shorter than
    // that. `out` must not overlap `raw`, whose original bytes are read again as left neighbours.
    std::size_t i = 0;
    for (; i < b && i < n; ++i)
        out[i] = filtered(f, raw[i], 0, prior[i], 0);
#if PNGWRITE_SSE2
    // For n = 90 and b = 3, the 32-byte steps go from 3 to 67, one 16-byte step reaches 83, and
    // the plain loop does the last 7 bytes.
    i = filterByAvx2(f, raw, prior, n, b, i, out);
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), filtered16(f, raw, prior, i, b));
#endif
    for (; i < n; ++i)
        out[i] = filtered(f, raw[i], raw[i - b], prior[i], prior[i - b]);
}

// The cost of each of the five filters on a row, in one pass that reads the row and the one above
// it once and writes nothing.
void filterCosts(const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, quint64 (&cost)[5])
{
    // Every stage below adds to these sums, so they must start at zero.
    std::fill(std::begin(cost), std::end(cost), quint64(0));
    std::size_t i = 0;
    for (; i < b && i < n; ++i)
        for (int f = None; f <= Paeth; ++f)
            cost[f] += magnitude(filtered(Filter(f), raw[i], 0, prior[i], 0));
#if PNGWRITE_SSE2
    i = filterCostsAvx2(raw, prior, n, b, i, cost);
    if (i + 16 <= n) {
        const __m128i zero = _mm_setzero_si128();
        __m128i total[5] = {zero, zero, zero, zero, zero};
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i - b));
            const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i - b));
            const __m128i mean
                = _mm_sub_epi8(_mm_avg_epu8(a, up), _mm_and_si128(_mm_xor_si128(a, up), _mm_set1_epi8(1)));
            const __m128i low = paeth8(widen(a, false), widen(up, false), widen(c, false));
            const __m128i high = paeth8(widen(a, true), widen(up, true), widen(c, true));
            const __m128i v[5] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, up), _mm_sub_epi8(x, mean),
                _mm_sub_epi8(x, _mm_packus_epi16(low, high))};
            for (int f = 0; f < 5; ++f)
                total[f] = _mm_add_epi64(total[f], _mm_sad_epu8(magnitudes(v[f]), zero));
        }
        // Each total is in two 64-bit halves; the unpack brings the upper one down, where it can
        // be read out.
        for (int f = 0; f < 5; ++f)
            cost[f] += quint64(_mm_cvtsi128_si64(total[f]))
                + quint64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total[f], total[f])));
    }
#endif
    for (; i < n; ++i)
        for (int f = None; f <= Paeth; ++f)
            cost[f] += magnitude(filtered(Filter(f), raw[i], raw[i - b], prior[i], prior[i - b]));
}

} // namespace

// Takes pixels as 0xAARRGGBB words and writes R, G, B and, with alpha, A: 0x80FF4020 becomes FF 40
// 20 80. Shifts make this independent of the machine's byte order. `out` needs 4 bytes a pixel
// with alpha and 3 without, where the top byte is dropped.
void packRow(const quint32 *in, int width, bool alpha, uchar *out)
{
    if (alpha) {
        for (int x = 0; x < width; ++x, out += 4) {
            const quint32 p = in[x];
            out[0] = uchar(p >> 16);
            out[1] = uchar(p >> 8);
            out[2] = uchar(p);
            out[3] = uchar(p >> 24);
        }
    } else {
        for (int x = 0; x < width; ++x, out += 3) {
            const quint32 p = in[x];
            out[0] = uchar(p >> 16);
            out[1] = uchar(p >> 8);
            out[2] = uchar(p);
        }
    }
}

// One filtered row (its filter byte first) from the packed row and the one above it. The first
// filter of least cost wins.
quint64 filterRow(const uchar *raw, const uchar *prior, std::size_t n, int bpp, uchar *out)
{
    const std::size_t b = std::size_t(bpp);
    quint64 cost[5];
    filterCosts(raw, prior, n, b, cost);
    // The strict comparison keeps the earlier filter on a tie: costs of 900, 300, 420, 300 and 350
    // choose Sub over Average.
    Filter best = None;
    for (int f = Sub; f <= Paeth; ++f)
        if (cost[f] < cost[best])
            best = Filter(f);
    // The enum value itself goes into the stream as the row's filter byte, so `out` needs n + 1
    // bytes.
    out[0] = best;
    filterBy(best, raw, prior, n, b, out + 1);
    // The winner's sum of magnitudes, without the filter byte; it is an estimate of
    // compressibility, not a size in bytes.
    return cost[best];
}

} // namespace picunite::imagefiles::png
