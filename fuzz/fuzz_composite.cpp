// libFuzzer target: the composite over random sizes, offsets, modes and alpha, checked pixel by
// pixel against a plain oracle.

#include "render.h"

#include <cmath>
#include <cstring>

using namespace picunite;

namespace {

struct Bytes
{
    const uint8_t *data;
    size_t size;
    uint8_t next() { return size ? (--size, *data++) : 0; }
    int signedSmall() { return int(int8_t(next())); }
};

quint32 oracle(quint32 s, quint32 d, RasterOp op, bool alpha)
{
    quint32 r = op == RasterOp::SrcAnd ? (s & d) : op == RasterOp::SrcInvert ? (s ^ d) : s;
    if (!alpha)
        return 0xFF000000u | (r & 0xFFFFFFu);
    const double a = double(s >> 24) / 255.0;
    quint32 out = 0xFF000000u;
    for (int shift : {0, 8, 16}) {
        const double dc = (d >> shift) & 0xFF;
        const double rc = (r >> shift) & 0xFF;
        out |= quint32(std::lround(dc + a * (rc - dc))) << shift;
    }
    return out;
}

QImage image(Bytes &in, int w, int h, bool alpha)
{
    QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const quint32 seed = in.next() * 0x01010101u + 0x9E3779B9u;
    quint32 state = seed | 1;
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<quint32 *>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = alpha ? state : (state | 0xFF000000u);
        }
    }
    return img;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in{data, size};
    const int areaW = in.next() % 48;
    const int areaH = in.next() % 48;
    const int bgW = in.next() % 64;
    const int bgH = in.next() % 64;
    const int fgW = in.next() % 64 + 1;
    const int fgH = in.next() % 64 + 1;
    const QPoint at(in.signedSmall(), in.signedSmall());
    const uint8_t flags = in.next();
    const RasterOp op = flags % 3 == 0 ? RasterOp::SrcAnd : flags % 3 == 1 ? RasterOp::SrcInvert : RasterOp::SrcCopy;
    const bool fgAlpha = flags & 4;
    const bool bgAlpha = flags & 8;
    const bool twoPass = flags & 16;

    const QImage background = image(in, bgW, bgH, bgAlpha);
    const QImage foreground = image(in, fgW, fgH, fgAlpha);
    const PaneLayers layers{0xFFF0F0F0u, bgW && bgH ? &background : nullptr};
    const Painting painting{&foreground, at, op};

    QImage target(areaW, areaH, QImage::Format_RGB32);
    if (twoPass) {
        renderPane(target, layers);
        paintOnto(target, painting);
    } else {
        renderPane(target, layers, &painting);
    }

    for (int y = 0; y < areaH; ++y) {
        for (int x = 0; x < areaW; ++x) {
            quint32 under = 0xFFF0F0F0u;
            if (layers.picture && x < bgW && y < bgH)
                under = oracle(background.pixel(x, y), 0xFFF0F0F0u, RasterOp::SrcCopy, bgAlpha);
            quint32 expected = under;
            const int fx = x - at.x();
            const int fy = y - at.y();
            if (fx >= 0 && fy >= 0 && fx < fgW && fy < fgH)
                expected
                    = oracle(reinterpret_cast<const quint32 *>(foreground.constScanLine(fy))[fx], under, op, fgAlpha);
            if (reinterpret_cast<const quint32 *>(target.constScanLine(y))[x] != expected)
                __builtin_trap();
        }
    }
    return 0;
}
