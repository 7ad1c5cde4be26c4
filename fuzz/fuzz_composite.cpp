// libFuzzer target: the composite over random sizes, offsets, modes, alpha, thread counts and
// render limits (lowered so that small pictures take the banded and streaming paths), checked pixel
// by pixel against the tests' oracle.

#include "picturebox/render.h"
#include "testsupport.h"

using namespace picunite;

namespace {

struct Bytes
{
    const uint8_t *data;
    size_t size;
    uint8_t next() { return size ? (--size, *data++) : 0; }
    int signedSmall() { return int(int8_t(next())); }
};

// Seeded from the input, every pixel different; `alpha` scatters every alpha value.
QImage image(Bytes &in, int w, int h, bool alpha)
{
    return test::noisyImage(w, h, in.next() * 0x01010101u + 0x9E3779B9u, alpha ? -1 : 255);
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
    const uint8_t how = in.next();
    const int threads = how % 8 + 1;
    RenderLimits limits;
    if (how & 8)
        limits.streamingFrom = 1;
    if (how & 16)
        limits = {limits.streamingFrom, 1, int(how >> 5) + 1}; // bands of 1 to 8 rows

    const QImage background = image(in, bgW, bgH, bgAlpha);
    const QImage foreground = image(in, fgW, fgH, fgAlpha);
    const PaneLayers layers{0xFFF0F0F0u, bgW && bgH ? &background : nullptr};
    const Painting painting{&foreground, at, op};

    QImage target(areaW, areaH, QImage::Format_RGB32);
    if (twoPass) {
        renderPane(target, layers, nullptr, threads, limits);
        paintOnto(target, painting, threads, limits);
    } else {
        renderPane(target, layers, &painting, threads, limits);
    }

    const QImage expected = test::withPainting(
        test::expectedLayers(target.size(), layers.picture ? background : QImage()), foreground, at, op);
    if (!test::difference(target, expected).isEmpty())
        __builtin_trap();
    return 0;
}
