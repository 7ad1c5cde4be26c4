// Reading an 8-bit RGB TIFF the way the command line streams a large background: the band reader
// over the file on the working folder's disk, 64 rows at a time, against libtiff's own bare
// TIFFReadScanline loop over the same file into a row buffer, the two run alternately in every
// iteration. `ratio` = ours / libtiff's (1.0 means no cost on top of the library). The
// whole-picture reader is measured against the same floor.

#include "benchsupport.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

// Times two TIFF readers against libtiff on files it makes itself. registerAll sets up two
// benchmarks for each compression. When one runs, fileFor writes or finds the test file in the
// current folder, then versus times the reader and the libtiff loop over that path in turn. The
// files are shared between benchmarks and outlive them, so main deletes them after the last run.
constexpr int Width = 6000, Height = 4000; // 24 megapixels

// Smooth gradients under noise in 4 x 4 blocks, as photographs compress.
std::vector<uchar> photoRow(int y, quint32 &state, std::vector<quint32> &blockNoise)
{
    if (y % 4 == 0)
        for (quint32 &noise : blockNoise) {
            // This xorshift step maps zero to zero, so the seed must not be zero.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            noise = state;
        }
    std::vector<uchar> row(std::size_t(Width) * 3);
    for (int x = 0; x < Width; ++x) {
        const quint32 noise = blockNoise[std::size_t(x / 4)];
        row[std::size_t(x) * 3] = uchar((x * 200 / Width) + int(noise & 31));
        row[std::size_t(x) * 3 + 1] = uchar((y * 200 / Height) + int((noise >> 8) & 31));
        row[std::size_t(x) * 3 + 2] = uchar(((x + y) * 100 / (Width + Height)) + int((noise >> 16) & 63));
    }
    return row;
}

QString fileFor(int compression)
{
    const QString path = QDir::current().filePath(QStringLiteral("bench_tiff_%1.tif").arg(compression));
    // An existing file is taken as it stands, so a change to the picture or the tags shows only
    // once the old file is gone.
    if (QFile::exists(path))
        return path;
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // 4000 rows make 250 strips, and a 64-row band spans exactly four of them.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    // The fixed seed gives each compression the same pixels, so only the coding differs between
    // the files.
    quint32 state = 2463534242u;
    std::vector<quint32> blockNoise(std::size_t(Width / 4 + 1));
    for (int y = 0; y < Height; ++y) {
        std::vector<uchar> row = photoRow(y, state, blockNoise);
        TIFFWriteScanline(tiff, row.data(), quint32(y), 0);
    }
    TIFFClose(tiff);
    return path;
}

double seconds(const std::function<void()> &run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void versus(benchmark::State &state, const std::function<void()> &subject, const std::function<void()> &reference)
{
    // One untimed run of each keeps first-use costs, such as a cold file cache, out of the totals.
    subject();
    reference();
    double subjectTotal = 0, referenceTotal = 0;
    for (auto _ : state) {
        const double r = seconds(reference);
        const double s = seconds(subject);
        referenceTotal += r;
        subjectTotal += s;
        // Only the subject's time is reported, so the benchmark must be registered with
        // UseManualTime.
        state.SetIterationTime(s);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = subjectTotal / n * 1e3;
    state.counters["libtiff_ms"] = referenceTotal / n * 1e3;
    state.counters["ratio"] = subjectTotal / referenceTotal;
}

// Opening and closing the file fall within the timed span, as opening does in bands.
void libtiffScanlines(const QString &path)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    std::vector<uchar> row(std::size_t(TIFFScanlineSize(tiff)));
    for (int y = 0; y < Height; ++y)
        TIFFReadScanline(tiff, row.data(), quint32(y), 0);
    benchmark::DoNotOptimize(row.data());
    TIFFClose(tiff);
}

void bands(const QString &path)
{
    RowSourceOpen opened = openRowSource(path, StreamLimits);
    if (!opened.source)
        std::abort(); // the band reader must take this file
    // Four bytes a pixel, where libtiff's loop leaves three, so the ratio also carries the cost of
    // widening the pixels.
    std::vector<quint32> band(std::size_t(Width) * 64);
    // 4000 is not a multiple of 64: after 62 full bands, the last starts at row 3968 and asks for
    // 32 rows.
    for (int top = 0; top < Height; top += 64)
        if (!opened.source->read(
                reinterpret_cast<uchar *>(band.data()), qsizetype(Width) * 4, std::min(64, Height - top)))
            std::abort();
    benchmark::DoNotOptimize(band.data());
}

void registerAll()
{
    for (const int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
        const std::string name = compression == COMPRESSION_NONE ? "uncompressed"
            : compression == COMPRESSION_LZW                     ? "lzw"
                                                                 : "deflate";
        // The lambda runs long after this loop has ended, so it captures compression by value.
        // Making the file inside it keeps the writing out of the timings and spares benchmarks
        // that are filtered out.
        benchmark::RegisterBenchmark((name + "/bands vs libtiff scanlines").c_str(),
            [compression](benchmark::State &state) {
                const QString path = fileFor(compression);
                versus(
                    state, [&] { bands(path); }, [&] { libtiffScanlines(path); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((name + "/readImageFile vs libtiff scanlines").c_str(),
            [compression](benchmark::State &state) {
                const QString path = fileFor(compression);
                ReadOptions options;
                options.limits = {16384, qint64(16384) * 16384};
                versus(
                    state, [&] { benchmark::DoNotOptimize(readImageFile(path, options)); },
                    [&] { libtiffScanlines(path); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The name pattern must match the one in fileFor. Removing a file that was never made just
    // returns false.
    for (const int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
        QFile::remove(QDir::current().filePath(QStringLiteral("bench_tiff_%1.tif").arg(compression)));
    return 0;
}
