#include "rasterops.h"

#include <algorithm>
#include <cstring>

// Plain loops over contiguous rows, written so that the compiler vectorises them (this file is built
// with -O3): no calls and no branches inside the loops.

namespace picunite {

bool isKnownRasterOp(quint32 code)
{
    return code == quint32(RasterOp::SrcCopy) || code == quint32(RasterOp::SrcAnd)
        || code == quint32(RasterOp::SrcInvert);
}

namespace rows {
namespace {

constexpr quint32 Opaque = 0xFF000000u;

struct CopyOp
{
    static quint32 apply(quint32 s, quint32) { return s; }
};
struct AndOp
{
    static quint32 apply(quint32 s, quint32 d) { return s & d; }
};
struct XorOp
{
    static quint32 apply(quint32 s, quint32 d) { return s ^ d; }
};

// round(v / 255) for 0 <= v <= 65025: no v/255 lies exactly halfway, so floor((v + 127) / 255) is the
// nearest integer, and for these v the multiply-shift equals the division.
inline quint32 div255Rounded(quint32 v) { return ((v + 127u) * 32897u) >> 23; }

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
void opaqueOutOfPlace(quint32 *__restrict out, const quint32 *__restrict under, const quint32 *__restrict src,
                      int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = Op::apply(src[i], under[i]) | Opaque;
}

template <class Op>
void alphaInPlace(quint32 *__restrict dst, const quint32 *__restrict src, int count)
{
    for (int i = 0; i < count; ++i) {
        const quint32 s = src[i];
        const quint32 d = dst[i];
        dst[i] = weigh(Op::apply(s, d), d, s >> 24);
    }
}

template <class Op>
void alphaOutOfPlace(quint32 *__restrict out, const quint32 *__restrict under, const quint32 *__restrict src,
                     int count)
{
    for (int i = 0; i < count; ++i) {
        const quint32 s = src[i];
        const quint32 d = under[i];
        out[i] = weigh(Op::apply(s, d), d, s >> 24);
    }
}

template <class Op>
constexpr Kernels opaqueKernels{&opaqueInPlace<Op>, &opaqueOutOfPlace<Op>};
template <class Op>
constexpr Kernels alphaKernels{&alphaInPlace<Op>, &alphaOutOfPlace<Op>};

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

} // namespace rows
} // namespace picunite
