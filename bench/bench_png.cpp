// Decoding an 8192 x 6144 PNG held in memory, as the window loads one: the path PNGs took before
// (Qt's reader behind our guards) is the reference, run alternately with the subject in every
// iteration so that both see the same machine. Subjects: readImage (what the window now does),
// and each of the PNG decoders alone after the chunk walk: libpng, and the fast path (libdeflate
// in one call, SSE2 unfilter, fused conversion). `ratio` = subject / reference; the goal for
// readImage is at most 0.6.
//
// Pictures: noisy photo-like (random colours in 4 x 4 blocks, which compress as photographs do)
// and smooth gradients, each opaque RGB and RGBA with a varying alpha, written by Qt's PNG writer
// with its defaults, as files people have are.

#include "imagefiles/imagefile.h"
#include "imagefiles/png/pngfast.h"
#include "imagefiles/png/pngfile.h"
#include "imagefiles/qt/qtfile.h"
#include "libpngoracle.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

using namespace picunite;

namespace {

constexpr int Width = 8192, Height = 6144;

QImage content(bool noisy, bool alpha)
{
    QImage image(Width, Height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    quint32 state = 2463534242u;
    std::vector<quint32> blocks(std::size_t(Width / 4 + 1));
    for (int y = 0; y < Height; ++y) {
        if (y % 4 == 0)
            for (quint32 &block : blocks) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                block = state;
            }
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < Width; ++x) {
            const quint32 a = alpha ? quint32((x + 2 * y) * 255 / (Width + 2 * Height)) : 255u;
            const quint32 rgb = noisy
                ? blocks[std::size_t(x / 4)] & 0xFFFFFFu
                : quint32(qRgb(x * 255 / (Width - 1), y * 255 / (Height - 1), (x + y) / 16 % 256)) & 0xFFFFFFu;
            row[x] = a << 24 | rgb;
        }
    }
    return image;
}

const QByteArray &file(bool noisy, bool alpha)
{
    static std::map<int, QByteArray> files;
    QByteArray &cached = files[int(noisy) * 2 + int(alpha)];
    if (cached.isEmpty()) {
        QBuffer buffer(&cached);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(content(noisy, alpha)))
            std::abort();
    }
    return cached;
}

imagefiles::Bytes bytesOf(const QByteArray &file)
{
    return {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())};
}

void keep(const imagefiles::ReadResult &result)
{
    if (!result)
        std::abort();
    benchmark::DoNotOptimize(result.image.constBits());
}

void qtPath(const QByteArray &file)
{
    keep(imagefiles::readWithQt(bytesOf(file), "png", {}));
}

void window(const QByteArray &file)
{
    keep(imagefiles::readImage(bytesOf(file), {}, {}));
}

void libpngPath(const QByteArray &file)
{
    imagefiles::png::Layout layout;
    if (!imagefiles::png::walkChunks(bytesOf(file), layout, imagefiles::WindowLimits).isEmpty())
        std::abort();
    keep(imagefiles::png::decodeWithLibpng(bytesOf(file), layout));
}

void fastPath(const QByteArray &file)
{
    imagefiles::png::Layout layout;
    if (!imagefiles::png::walkChunks(bytesOf(file), layout, imagefiles::WindowLimits).isEmpty())
        std::abort();
    keep(imagefiles::png::decodeFast(bytesOf(file), layout));
}

double seconds(const std::function<void()> &run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void versusQt(benchmark::State &state, void (*subject)(const QByteArray &), const QByteArray &file)
{
    subject(file); // fault in the code paths and the allocator's arenas once
    qtPath(file);
    double subjectTotal = 0, referenceTotal = 0;
    for (auto _ : state) {
        const double r = seconds([&] { qtPath(file); });
        const double s = seconds([&] { subject(file); });
        referenceTotal += r;
        subjectTotal += s;
        state.SetIterationTime(s);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = subjectTotal / n * 1e3;
    state.counters["qt_ms"] = referenceTotal / n * 1e3;
    state.counters["ratio"] = subjectTotal / referenceTotal;
    state.counters["file_MB"] = double(file.size()) / 1e6;
}

void registerAll()
{
    const struct
    {
        const char *name;
        void (*run)(const QByteArray &);
    } subjects[] = {{"readImage", window}, {"libpng path", libpngPath}, {"fast path", fastPath}};
    for (const bool noisy : {true, false})
        for (const bool alpha : {false, true})
            for (const auto &subject : subjects) {
                const std::string name = std::string(noisy ? "noisy" : "smooth") + (alpha ? " RGBA" : " RGB") + "/"
                    + subject.name + " vs Qt";
                benchmark::RegisterBenchmark(name.c_str(),
                    [noisy, alpha, run = subject.run](
                        benchmark::State &state) { versusQt(state, run, file(noisy, alpha)); })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
}

} // namespace

int main(int argc, char **argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
