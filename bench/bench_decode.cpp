// Decoding a photograph-sized JPEG or WebP held in memory: the picture-file layer's readImage
// against the library's own bare decode into a buffer of its own, the two run alternately in every
// iteration so that both see the same machine. The counters give each one's mean time and
// `ratio` = ours / the library's (1.0 means no cost on top of the library; lower is better).
// Qt's reader, the path these files took before, is measured beside them for reference.

#include "benchsupport.h"
#include "imagefiles/imagefile.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/encode.h>

using namespace picunite;

namespace {

constexpr int Width = 3264, Height = 2448; // 8 megapixels, a phone camera's picture

// Smooth gradients under noise in 4 x 4 blocks: it compresses the way photographs do, unlike noise
// in every pixel, which no photograph looks like.
QImage photoLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 state = 2463534242u;
    std::vector<quint32> blockNoise(std::size_t(width / 4 + 1));
    for (int y = 0; y < height; ++y) {
        if (y % 4 == 0)
            for (quint32 &noise : blockNoise) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                noise = state;
            }
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 noise = blockNoise[std::size_t(x / 4)];
            const int r = (x * 200 / width) + int(noise & 31);
            const int g = (y * 200 / height) + int((noise >> 8) & 31);
            const int b = ((x + y) * 100 / (width + height)) + int((noise >> 16) & 63);
            row[x] = qRgb(r, g, b);
        }
    }
    return image;
}

QByteArray jpegFile(bool progressive)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    writer.write(photoLike(Width, Height));
    return out;
}

// The same with the camera turned a quarter (EXIF orientation 6), as most phone pictures are
// stored: ours places every row turned, the library's bare decode knows nothing of it.
QByteArray turnedJpegFile()
{
    const QByteArray jpeg = jpegFile(false);
    const char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    const QByteArray payload = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff);
    const int length = int(payload.size()) + 2;
    return jpeg.left(2) + QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length) + payload + jpeg.mid(2);
}

QByteArray webpFile(bool lossless)
{
    const QImage image = photoLike(Width, Height);
    uint8_t *out = nullptr;
    const std::size_t size = lossless
        ? WebPEncodeLosslessBGRA(image.constBits(), Width, Height, int(image.bytesPerLine()), &out)
        : WebPEncodeBGRA(image.constBits(), Width, Height, int(image.bytesPerLine()), 85, &out);
    QByteArray file(reinterpret_cast<const char *>(out), qsizetype(size));
    WebPFree(out);
    return file;
}

const QByteArray &cached(const char *kind)
{
    static const QByteArray baseline = jpegFile(false);
    static const QByteArray progressive = jpegFile(true);
    static const QByteArray turned = turnedJpegFile();
    static const QByteArray lossy = webpFile(false);
    static const QByteArray lossless = webpFile(true);
    const std::string name = kind;
    if (name == "jpeg-turned")
        return turned;
    return name == "jpeg" ? baseline : name == "jpeg-progressive" ? progressive : name == "webp" ? lossy : lossless;
}

// libjpeg-turbo's own decode: the plainest jpeg_read_scanlines loop into an uninitialised buffer,
// in the library's default output (3 bytes a pixel) or in ours (BGRX).
void libjpegDecode(const QByteArray &file, J_COLOR_SPACE out)
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(file.constData()), (unsigned long)file.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = out;
    jpeg_start_decompress(&info);
    const std::size_t stride = std::size_t(info.output_width) * info.output_components;
    const std::unique_ptr<unsigned char[]> pixels(new unsigned char[stride * info.output_height]);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.get() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(pixels.get());
}

// libwebp's own decode into an uninitialised buffer of ours, straight BGRA, with or without its
// threads.
void libwebpDecode(const QByteArray &file, bool threads)
{
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    WebPGetFeatures(reinterpret_cast<const uint8_t *>(file.constData()), std::size_t(file.size()), &config.input);
    const std::size_t stride = std::size_t(config.input.width) * 4;
    const std::size_t size = stride * std::size_t(config.input.height);
    const std::unique_ptr<uint8_t[]> pixels(new uint8_t[size]);
    config.options.use_threads = threads ? 1 : 0;
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA = {pixels.get(), int(stride), size};
    WebPDecode(reinterpret_cast<const uint8_t *>(file.constData()), std::size_t(file.size()), &config);
    benchmark::DoNotOptimize(pixels.get());
}

void ours(const QByteArray &file, int threads)
{
    const imagefiles::ReadResult result
        = imagefiles::readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, {},
            {imagefiles::WindowLimits, threads});
    if (!result)
        std::abort();
    benchmark::DoNotOptimize(result.image.constBits());
}

void qtReader(const QByteArray &file)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    benchmark::DoNotOptimize(image.constBits());
}

double seconds(const std::function<void()> &run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `subject` and `reference` alternately; the benchmark's own time is the subject's.
void versus(benchmark::State &state, const std::function<void()> &subject, const std::function<void()> &reference)
{
    subject(); // fault in the code paths and the allocator's arenas once
    reference();
    double subjectTotal = 0, referenceTotal = 0;
    for (auto _ : state) {
        const double r = seconds(reference);
        const double s = seconds(subject);
        referenceTotal += r;
        subjectTotal += s;
        state.SetIterationTime(s);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = subjectTotal / n * 1e3;
    state.counters["library_ms"] = referenceTotal / n * 1e3;
    state.counters["ratio"] = subjectTotal / referenceTotal;
    state.counters["Mpx/s"] = benchmark::Counter(double(Width) * Height * n / subjectTotal / 1e6);
}

void registerAll()
{
    for (const char *kind : {"jpeg", "jpeg-progressive", "jpeg-turned"}) {
        benchmark::RegisterBenchmark((std::string(kind) + "/readImage vs libjpeg RGB").c_str(),
            [kind](benchmark::State &state) {
                const QByteArray &file = cached(kind);
                versus(
                    state, [&] { ours(file, 1); }, [&] { libjpegDecode(file, JCS_RGB); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(kind) + "/readImage vs libjpeg BGRX").c_str(),
            [kind](benchmark::State &state) {
                const QByteArray &file = cached(kind);
                versus(
                    state, [&] { ours(file, 1); }, [&] { libjpegDecode(file, JCS_EXT_BGRX); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(kind) + "/Qt reader vs libjpeg RGB").c_str(),
            [kind](benchmark::State &state) {
                const QByteArray &file = cached(kind);
                versus(
                    state, [&] { qtReader(file); }, [&] { libjpegDecode(file, JCS_RGB); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const char *kind : {"webp", "webp-lossless"})
        for (const int threads : {1, 4}) {
            const std::string name
                = std::string(kind) + "/readImage vs libwebp BGRA, " + (threads > 1 ? "threads" : "one thread");
            benchmark::RegisterBenchmark(name.c_str(),
                [kind, threads](benchmark::State &state) {
                    const QByteArray &file = cached(kind);
                    versus(
                        state, [&] { ours(file, threads); }, [&] { libwebpDecode(file, threads > 1); });
                })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    for (const char *kind : {"webp", "webp-lossless"})
        benchmark::RegisterBenchmark((std::string(kind) + "/Qt reader vs libwebp BGRA, one thread").c_str(),
            [kind](benchmark::State &state) {
                const QByteArray &file = cached(kind);
                versus(
                    state, [&] { qtReader(file); }, [&] { libwebpDecode(file, false); });
            })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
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
