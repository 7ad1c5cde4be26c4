// The process's work pool against the two other ways of running bands: new std::threads on every
// call (what the renderer did before) and Qt's global QThreadPool. Each pass fills a target in
// `bands` bands of rows with the renderer's own fill kernel, so the time is the dispatch plus the
// same memory-bound work in every variant; a pass on one thread is the reference.

#include "base/workpool.h"
#include "picturebox/rasterops.h"

#include <QImage>
#include <QSemaphore>
#include <QThreadPool>
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

using namespace picunite;

namespace {

enum class Dispatch { OneThread, Pool, NewThreads, QtPool };

void fillBand(QImage &target, int bands, int band, quint32 value)
{
    const int top = int(qint64(target.height()) * band / bands);
    const int bottom = int(qint64(target.height()) * (band + 1) / bands);
    for (int y = top; y < bottom; ++y)
        rows::fill(reinterpret_cast<quint32 *>(target.scanLine(y)), value, target.width());
}

void bands(benchmark::State &state, Dispatch dispatch)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const int count = dispatch == Dispatch::OneThread ? 1 : int(state.range(2));
    QImage target(width, height, QImage::Format_RGB32);
    target.fill(0);
    quint32 value = 0xFF000000u;
    for (auto _ : state) {
        ++value;
        const auto band = [&](int i) { fillBand(target, count, i, value); };
        switch (dispatch) {
        case Dispatch::OneThread:
            band(0);
            break;
        case Dispatch::Pool:
            parallelFor(count, band);
            break;
        case Dispatch::NewThreads: {
            std::vector<std::thread> helpers;
            helpers.reserve(std::size_t(count - 1));
            for (int i = 1; i < count; ++i)
                helpers.emplace_back(band, i);
            band(0);
            for (std::thread &t : helpers)
                t.join();
            break;
        }
        case Dispatch::QtPool: {
            QSemaphore done;
            for (int i = 1; i < count; ++i)
                QThreadPool::globalInstance()->start([&, i] {
                    band(i);
                    done.release();
                });
            band(0);
            done.acquire(count - 1);
            break;
        }
        }
        benchmark::DoNotOptimize(target.constBits());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * target.sizeInBytes());
}

// A pane-sized target (the dispatch dominates), a 12-megapixel one (the work does), at 4 and 8 bands.
void sizes(benchmark::internal::Benchmark *b)
{
    for (const int threads : {4, 8}) {
        b->Args({349, 221, threads});
        b->Args({4000, 3000, threads});
    }
    b->ArgNames({"w", "h", "bands"})->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(bands, one_thread, Dispatch::OneThread)->Apply(sizes);
BENCHMARK_CAPTURE(bands, work_pool, Dispatch::Pool)->Apply(sizes);
BENCHMARK_CAPTURE(bands, new_threads_per_call, Dispatch::NewThreads)->Apply(sizes);
BENCHMARK_CAPTURE(bands, qthreadpool, Dispatch::QtPool)->Apply(sizes);

BENCHMARK_MAIN();
