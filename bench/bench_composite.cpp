// The composite kernel as the result pane runs it: one pass of renderPane with the background as the
// pane's picture and the foreground as the painting. Throughput counts every byte read (the whole
// background, the whole foreground) and written (the whole target), so that it compares directly
// with a memcpy of the background-sized buffer, counted the same way (read once, written once).

#include "benchsupport.h"
#include "picturebox/render.h"

#include <QImage>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace picunite;

namespace {

void composite(benchmark::State &state, RasterOp op, bool withAlpha, int width, int height, int threads)
{
    const QImage background = bench::noisyImage(width, height, 1);
    const QImage foreground = bench::noisyImage(width * 3 / 5, height * 3 / 5, 2, withAlpha ? -1 : 255);
    QImage target(width, height, QImage::Format_RGB32);
    const PaneLayers layers{0xFFF0F0F0u, &background};
    const Painting painting{&foreground, QPoint(width / 5, height / 5), op};

    renderPane(target, layers, &painting, threads); // fault the pages in before timing
    for (auto _ : state) {
        renderPane(target, layers, &painting, threads);
        benchmark::DoNotOptimize(target.constBits());
        benchmark::ClobberMemory();
    }
    const qint64 perPass = background.sizeInBytes() + foreground.sizeInBytes() + target.sizeInBytes();
    state.SetBytesProcessed(state.iterations() * perPass);
}

void copy(benchmark::State &state, int width, int height)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    std::vector<unsigned char> from(bytes, 0x5A);
    std::vector<unsigned char> to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * qint64(2 * bytes));
}

void registerAll()
{
    struct Size
    {
        int width, height;
    };
    struct Op
    {
        const char *name;
        RasterOp op;
    };
    const Size sizes[] = {{4096, 3072}, {8192, 6144}};
    const Op ops[] = {{"and", RasterOp::SrcAnd}, {"xor", RasterOp::SrcInvert}, {"cover", RasterOp::SrcCopy}};

    for (const Size size : sizes) {
        const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
        benchmark::RegisterBenchmark(("memcpy/" + dims).c_str(), copy, size.width, size.height)
            ->Unit(benchmark::kMillisecond);
        // One thread, as the memcpy runs; then in bands on every core, as the window runs it.
        for (const int threads : {1, threadsForRendering()})
            for (const bool withAlpha : {false, true})
                for (const Op &op : ops) {
                    const std::string name = std::string("composite/") + op.name + (withAlpha ? "/alpha/" : "/opaque/")
                        + dims + (threads > 1 ? "/all-cores" : "");
                    benchmark::RegisterBenchmark(
                        name.c_str(), composite, op.op, withAlpha, size.width, size.height, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
