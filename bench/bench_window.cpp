// The window's own work on large pictures, each beside a floor measured in the same run:
//  - the composite command (all four steps) against one read of the background, one read of the
//    foreground's visible part and one write of the result;
//  - painting a whole pane on screen against one copy of its pixels.
// Counters: bytes/s counted as the floor's traffic, so "ratio = floor rate / rate" reads off.

#include "benchsupport.h"
#include "composition/commands.h"
#include "picturebox/picturebox.h"
#include "picturebox/render.h"
#include "picturebox/twips.h"
#include "window/pictureboxwidget.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <cstring>

using namespace picunite;

namespace {

struct Case
{
    int bgW, bgH, fgW, fgH;
};
// Foregrounds 60 % of their backgrounds, at the largest offset the settings hold (32767 twips).
constexpr Case Cases[] = {{8192, 6144, 4915, 3686}, {4096, 3072, 2458, 1843}};
constexpr qint16 LargestOffset = 32767;

struct Scene
{
    PictureRef background;
    PictureRef foreground;
    QRect visible; // the foreground's part inside the result
};

const Scene &scene(int index)
{
    static Scene scenes[2];
    Scene &s = scenes[index];
    if (!s.background) {
        const Case &c = Cases[index];
        s.background = makePicture(bench::noisyImage(c.bgW, c.bgH, 1));
        s.foreground = makePicture(bench::noisyImage(c.fgW, c.fgH, 2));
        const QPoint at(twipsToPixels(LargestOffset), twipsToPixels(LargestOffset));
        s.visible = paintedArea(QSize(c.bgW, c.bgH), QSize(c.fgW, c.fgH), at);
    }
    return s;
}

qint64 floorBytes(const Scene &s)
{
    const qint64 picture = qint64(s.background->width()) * s.background->height() * 4;
    return 2 * picture + qint64(s.visible.width()) * s.visible.height() * 4;
}

void BM_CompositeCommand(benchmark::State &state)
{
    const Scene &s = scene(int(state.range(0)));
    const qint16 mode = qint16(state.range(1));
    PictureBox Picture1({3225, 3120, true, false});
    PictureBox Picture2({5175, 4335, true, false});
    PictureBox Picture3({5295, 3375, false, true});
    Picture1.setPicture(s.foreground);
    Picture2.setPicture(s.background);
    const CompositionSettings settings{LargestOffset, LargestOffset, mode};
    compositeCommand(settings, Picture1, Picture2, Picture3); // the result pane has its size from here on
    for (auto _ : state) {
        compositeCommand(settings, Picture1, Picture2, Picture3);
        benchmark::DoNotOptimize(Picture3.hasPainting());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * floorBytes(s));
    state.SetLabel(mode == 1 ? "AND" : mode == 2 ? "XOR" : "cover");
}

// One read of the background and of the foreground's visible part, one write of the result.
void BM_CompositeFloor(benchmark::State &state)
{
    const Scene &s = scene(int(state.range(0)));
    QImage out(s.background->size(), QImage::Format_RGB32);
    const QImage &bg = s.background->image();
    const QImage &fg = s.foreground->image();
    for (auto _ : state) {
        for (int y = 0; y < bg.height(); ++y)
            std::memcpy(out.scanLine(y), bg.constScanLine(y), size_t(bg.width()) * 4);
        quint32 sum = 0;
        for (int y = 0; y < s.visible.height(); ++y) {
            const auto *row = reinterpret_cast<const quint32 *>(fg.constScanLine(y));
            for (int x = 0; x < s.visible.width(); ++x)
                sum |= row[x];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * floorBytes(s));
}

// A full pane repainted, as after a window dragged over it, into a surface like the backing store.
void BM_PaintPane(benchmark::State &state)
{
    const Scene &s = scene(int(state.range(0)));
    PictureBoxWidget widget({3225, 3120, true, false}, nullptr);
    widget.box().setPicture(s.background);
    QImage surface(widget.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        widget.render(&surface, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * qint64(widget.width()) * widget.height() * 8);
}

void BM_PaintFloor(benchmark::State &state)
{
    const Scene &s = scene(int(state.range(0)));
    const QImage &bg = s.background->image();
    QImage surface(bg.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        std::memcpy(surface.bits(), bg.constBits(), size_t(bg.sizeInBytes()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * qint64(bg.width()) * bg.height() * 8);
}

} // namespace

BENCHMARK(BM_CompositeFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompositeCommand)->ArgsProduct({{0, 1}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaintFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaintPane)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
