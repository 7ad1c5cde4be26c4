#include "picturebox/rasterops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// PICUNITE_SCALAR_KERNELS builds the plain loops alone, as a machine without SSE2 runs them, so
// that they are tested too.
#if defined(__SSE2__) && !defined(PICUNITE_SCALAR_KERNELS)
#define PICUNITE_SSE2 1
#include <emmintrin.h>
#endif

// Plain loops over contiguous rows, written so that the compiler vectorises them (this file is built
// with -O3): no calls and no branches inside the loops.

namespace picunite {

namespace rows {
namespace {

constexpr quint32 Opaque = 0xFF000000u;

struct CopyOp
{
    static quint32 apply(quint32 s, quint32) { return s; }
#if defined(PICUNITE_SSE2)
    static __m128i apply(__m128i s, __m128i)
    {
        return s;
    }
#endif
};
struct AndOp
{
    static quint32 apply(quint32 s, quint32 d) { return s & d; }
#if defined(PICUNITE_SSE2)
    static __m128i apply(__m128i s, __m128i d)
    {
        return _mm_and_si128(s, d);
    }
#endif
};
struct XorOp
{
    static quint32 apply(quint32 s, quint32 d) { return s ^ d; }
#if defined(PICUNITE_SSE2)
    static __m128i apply(__m128i s, __m128i d)
    {
        return _mm_xor_si128(s, d);
    }
#endif
};

// round(v / 255) for 0 <= v <= 65025: no v/255 lies exactly halfway, so floor((v + 127) / 255) is the
// nearest integer, and for these v the multiply-shift equals the division.
inline quint32 div255Rounded(quint32 v)
{
    return ((v + 127u) * 32897u) >> 23;
}

// Channel-wise D + a/255 * (R - D) = ((255 - a) * D + a * R) / 255, rounded.
inline quint32 weigh(quint32 r, quint32 d, quint32 a)
{
    const quint32 na = 255u - a;
    const quint32 b = div255Rounded(na * (d & 0xFFu) + a * (r & 0xFFu));
    const quint32 g = div255Rounded(na * ((d >> 8) & 0xFFu) + a * ((r >> 8) & 0xFFu));
    const quint32 rr = div255Rounded(na * ((d >> 16) & 0xFFu) + a * ((r >> 16) & 0xFFu));
    return Opaque | (rr << 16) | (g << 8) | b;
}

template <class Op>
void opaqueInPlace(quint32 *__restrict dst, const quint32 *__restrict src, int count)
{
    for (int i = 0; i < count; ++i)
        dst[i] = Op::apply(src[i], dst[i]) | Opaque;
}

template <class Op>
void opaqueOutOfPlace(
    quint32 *__restrict out, const quint32 *__restrict under, const quint32 *__restrict src, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = Op::apply(src[i], under[i]) | Opaque;
}

// Streaming stores need 16-byte aligned targets: the first pixels go the ordinary way up to the
// first aligned one, the last few after the last whole vector.
template <class Op>
void opaqueOutOfPlaceStreaming(
    quint32 *__restrict out, const quint32 *__restrict under, const quint32 *__restrict src, int count)
{
#if defined(PICUNITE_SSE2)
    int i = 0;
    for (; i < count && (reinterpret_cast<std::uintptr_t>(out + i) & 15u) != 0; ++i)
        out[i] = Op::apply(src[i], under[i]) | Opaque;
    const __m128i opaque = _mm_set1_epi32(int(Opaque));
    for (; i + 4 <= count; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(under + i));
        _mm_stream_si128(reinterpret_cast<__m128i *>(out + i), _mm_or_si128(Op::apply(s, d), opaque));
    }
    for (; i < count; ++i)
        out[i] = Op::apply(src[i], under[i]) | Opaque;
#else
    opaqueOutOfPlace<Op>(out, under, src, count);
#endif
}

#if defined(PICUNITE_SSE2)
// Four pixels at once in 16-bit lanes: (255 - a) * D + a * R is at most 65025, and
// (t + (t >> 8)) >> 8 with t = v + 128 is round(v / 255) over that whole range, the same value as
// div255Rounded.
template <class Op>
inline __m128i weighFour(__m128i s, __m128i d)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    const __m128i r = Op::apply(s, d);
    auto half8 = [&](__m128i s16, __m128i d16, __m128i r16) {
        __m128i a = _mm_shufflelo_epi16(s16, _MM_SHUFFLE(3, 3, 3, 3));
        a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128i na = _mm_sub_epi16(full, a);
        const __m128i v = _mm_add_epi16(_mm_mullo_epi16(na, d16), _mm_mullo_epi16(a, r16));
        const __m128i t = _mm_add_epi16(v, half);
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    const __m128i lo = half8(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(r, zero));
    const __m128i hi = half8(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(r, zero));
    return _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(int(Opaque)));
}
#endif

// `out` may be `under` itself (in place): each group of four pixels, and each single pixel, is read
// whole before it is written. Hence no __restrict; the loop is vectorised by hand.
template <class Op>
void alphaRows(quint32 *out, const quint32 *under, const quint32 *src, int count)
{
    int i = 0;
#if defined(PICUNITE_SSE2)
    for (; i + 4 <= count; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(under + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), weighFour<Op>(s, d));
    }
#endif
    for (; i < count; ++i) {
        const quint32 s = src[i];
        const quint32 d = under[i];
        out[i] = weigh(Op::apply(s, d), d, s >> 24);
    }
}

template <class Op>
void alphaInPlace(quint32 *dst, const quint32 *src, int count)
{
    alphaRows<Op>(dst, dst, src, count);
}

template <class Op>
constexpr Kernels opaqueKernels{&opaqueInPlace<Op>, &opaqueOutOfPlace<Op>, &opaqueOutOfPlaceStreaming<Op>};
// The weighted kernels are bound by their arithmetic, not by memory: no streaming variant.
template <class Op>
constexpr Kernels alphaKernels{&alphaInPlace<Op>, &alphaRows<Op>, &alphaRows<Op>};

} // namespace

const Kernels &kernelsFor(RasterOp op, bool withAlpha)
{
    switch (op) {
    case RasterOp::SrcAnd:
        return withAlpha ? alphaKernels<AndOp> : opaqueKernels<AndOp>;
    case RasterOp::SrcInvert:
        return withAlpha ? alphaKernels<XorOp> : opaqueKernels<XorOp>;
    case RasterOp::SrcCopy:
        break;
    }
    return withAlpha ? alphaKernels<CopyOp> : opaqueKernels<CopyOp>;
}

void fill(quint32 *dst, quint32 value, int count)
{
    std::fill_n(dst, count, value);
}

void fillStreaming(quint32 *dst, quint32 value, int count)
{
#if defined(PICUNITE_SSE2)
    int i = 0;
    for (; i < count && (reinterpret_cast<std::uintptr_t>(dst + i) & 15u) != 0; ++i)
        dst[i] = value;
    const __m128i v = _mm_set1_epi32(int(value));
    for (; i + 4 <= count; i += 4)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), v);
    for (; i < count; ++i)
        dst[i] = value;
#else
    fill(dst, value, count);
#endif
}

void copyOpaqueStreaming(quint32 *dst, const quint32 *src, int count)
{
    opaqueOutOfPlaceStreaming<CopyOp>(dst, src, src, count);
}

void streamingDone()
{
#if defined(PICUNITE_SSE2)
    _mm_sfence();
#endif
}

} // namespace rows
} // namespace picunite
