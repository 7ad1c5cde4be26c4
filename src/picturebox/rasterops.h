#pragma once

#include <QtGlobal>

namespace picunite {

// The three ways of combining a painted picture with a pane, by their GDI raster-operation codes.
enum class RasterOp : quint32 {
    SrcCopy = 0x00CC0020, // result = S
    SrcAnd = 0x008800C6, // result = S AND D
    SrcInvert = 0x00660046, // result = S XOR D
};

// Row kernels over 32-bit pixels 0xAARRGGBB. S is the painted pixel, D the pane's pixel beneath.
//
// The bitwise operations work on the 24 colour bits only; the result is always opaque (alpha 0xFF),
// so XOR never turns a pixel transparent. With a source alpha a, each channel becomes
// D + a/255 * (op(S, D) - D), rounded to nearest: a = 0 leaves D, a = 255 is exactly op(S, D).
// The opaque kernels ignore the source's alpha byte altogether.
namespace rows {

// dst[i] = op(src[i], dst[i])
using InPlace = void (*)(quint32 *dst, const quint32 *src, int count);
// out[i] = op(src[i], under[i]); out overlaps neither input
using OutOfPlace = void (*)(quint32 *out, const quint32 *under, const quint32 *src, int count);

struct Kernels
{
    InPlace inPlace;
    OutOfPlace outOfPlace;
    // The same as outOfPlace with stores that bypass the caches: for targets far larger than the
    // caches, where ordinary stores would first read every target line in. Call streamingDone()
    // after the last one.
    OutOfPlace outOfPlaceStreaming;
};

// The kernels for an operation; `withAlpha` picks the alpha-weighted ones.
const Kernels &kernelsFor(RasterOp op, bool withAlpha);

void fill(quint32 *dst, quint32 value, int count);
void fillStreaming(quint32 *dst, quint32 value, int count);
// dst[i] = src[i] | 0xFF000000
void copyOpaqueStreaming(quint32 *dst, const quint32 *src, int count);
void streamingDone();

} // namespace rows
} // namespace picunite
