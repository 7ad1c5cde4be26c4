// Decoding a 4032 x 3024 (12 megapixel, a phone camera's) HEIC, AVIF or JPEG XL held in memory:
// the picture-file layer's readImage against the library's own command-line decoder writing the
// same file to a raw format (heif-convert and avifdec to Y4M, djxl to PPM) on a memory-backed
// folder, the two run alternately in every iteration so that both see the same machine. The
// counters give each one's mean time and `ratio` = ours / the tool's (lower is better). The tool's
// time includes starting its process and writing its output; ours includes the conversion to
// 8-bit BGRA that the raw formats skip.
//
// BM_AvifConversion prices the exact conversion alone: the same decoded 4:2:0 picture (8 and 10
// bits) to 8-bit BGRA by libavif's own routines with bilinear chroma, as the reader converts it,
// against libavif's default, which hands it to libyuv (nearest chroma, 6-bit matrices).
//
// The files are made once, at start, by heif-enc, avifenc and cjxl; a missing tool skips its rows.

#include "imagefiles/imagefile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <avif/avif.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace picunite;

namespace {

constexpr int Width = 4032, Height = 3024;

// Smooth gradients under noise in 4 x 4 blocks: it compresses the way photographs do.
QImage photoLike()
{
    QImage image(Width, Height, QImage::Format_RGB32);
    quint32 state = 2463534242u;
    std::vector<quint32> blockNoise(std::size_t(Width / 4 + 1));
    for (int y = 0; y < Height; ++y) {
        if (y % 4 == 0)
            for (quint32 &noise : blockNoise) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                noise = state;
            }
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < Width; ++x) {
            const quint32 noise = blockNoise[std::size_t(x / 4)];
            row[x] = qRgb(x * 200 / Width + int(noise & 31), y * 200 / Height + int((noise >> 8) & 31),
                (x + y) * 100 / (Width + Height) + int((noise >> 16) & 63));
        }
    }
    return image;
}

struct Format
{
    QString suffix;
    QString encoder;
    QStringList encoderArguments; // %in and %out stand for the file names
    QString decoder;
    QStringList decoderOptions;
    QString rawSuffix;
};

const std::map<std::string, Format> &formats()
{
    static const std::map<std::string, Format> all{
        {"heic", {".heic", "heif-enc", {"-q", "85", "%in", "-o", "%out"}, "heif-convert", {}, ".y4m"}},
        // Each tool on one thread where it can be told, as readImage is with threads 1.
        {"avif", {".avif", "avifenc", {"-s", "8", "-j", "all", "%in", "%out"}, "avifdec", {"-j", "1"}, ".y4m"}},
        {"jxl", {".jxl", "cjxl", {"%in", "%out", "-d", "1", "-e", "3"}, "djxl", {"--num_threads=1"}, ".ppm"}},
    };
    return all;
}

// The tools' raw outputs go to a disk, as a user's would; both sides pay for their own writes.
QTemporaryDir &folder()
{
    static QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/picunite-bench-XXXXXX"));
    return dir;
}

// The encoded file's name, made on first use; empty when the encoder is missing or failed.
QString encoded(const std::string &kind)
{
    static std::map<std::string, QString> made;
    if (const auto found = made.find(kind); found != made.end())
        return found->second;
    const Format &format = formats().at(kind);
    QString name;
    if (!QStandardPaths::findExecutable(format.encoder).isEmpty()) {
        static const QString source = [] {
            const QString png = folder().filePath(QStringLiteral("source.png"));
            QImageWriter(png, "png").write(photoLike());
            return png;
        }();
        const QString target = folder().filePath(QStringLiteral("picture") + format.suffix);
        QStringList arguments = format.encoderArguments;
        arguments.replaceInStrings(QStringLiteral("%in"), source);
        arguments.replaceInStrings(QStringLiteral("%out"), target);
        QProcess encoder;
        encoder.start(format.encoder, arguments);
        if (encoder.waitForFinished(600000) && encoder.exitCode() == 0)
            name = target;
    }
    made[kind] = name;
    return name;
}

void ours(const QByteArray &file)
{
    const imagefiles::ReadResult result
        = imagefiles::readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, {},
            {imagefiles::WindowLimits, 1});
    if (!result || result.image.width() != Width || result.image.height() != Height)
        std::abort();
    benchmark::DoNotOptimize(result.image.constBits());
}

void tool(const Format &format, const QString &input)
{
    const QString output = folder().filePath(QStringLiteral("decoded") + format.rawSuffix);
    QProcess decoder;
    decoder.start(format.decoder, format.decoderOptions + QStringList{input, output});
    if (!decoder.waitForFinished(600000) || decoder.exitCode() != 0)
        std::abort();
    QFile::remove(output);
}

void BM_Decode(benchmark::State &state, const std::string &kind)
{
    const Format &format = formats().at(kind);
    const QString name = encoded(kind);
    if (name.isEmpty() || QStandardPaths::findExecutable(format.decoder).isEmpty()) {
        state.SkipWithError("encoder or decoder missing");
        return;
    }
    QFile in(name);
    in.open(QIODevice::ReadOnly);
    const QByteArray file = in.readAll();
    double oursSeconds = 0;
    double toolSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        ours(file);
        const double mine = double(timer.nsecsElapsed()) * 1e-9;
        timer.restart();
        tool(format, name);
        const double theirs = double(timer.nsecsElapsed()) * 1e-9;
        oursSeconds += mine;
        toolSeconds += theirs;
        state.SetIterationTime(mine);
    }
    const double runs = double(state.iterations());
    state.counters["ours_ms"] = oursSeconds / runs * 1e3;
    state.counters[format.decoder.toStdString() + "_ms"] = toolSeconds / runs * 1e3;
    state.counters["ratio"] = oursSeconds / toolSeconds;
    state.counters["file_MB"] = double(file.size()) / 1e6;
}

// avifenc's 4:2:0 file of the photo-like picture at `depth` bits, decoded once by libavif.
avifImage *decodedAvif(int depth)
{
    static std::map<int, avifImage *> made;
    if (const auto found = made.find(depth); found != made.end())
        return found->second;
    avifImage *image = nullptr;
    const QString target = folder().filePath(QStringLiteral("yuv%1.avif").arg(depth));
    static const QString source = [] {
        const QString png = folder().filePath(QStringLiteral("source-yuv.png"));
        QImageWriter(png, "png").write(photoLike());
        return png;
    }();
    QProcess encoder;
    encoder.start(
        QStringLiteral("avifenc"), {"-s", "8", "-j", "all", "-y", "420", "-d", QString::number(depth), source, target});
    if (encoder.waitForFinished(600000) && encoder.exitCode() == 0) {
        QFile in(target);
        in.open(QIODevice::ReadOnly);
        const QByteArray file = in.readAll();
        avifDecoder *decoder = avifDecoderCreate();
        image = avifImageCreateEmpty();
        if (avifDecoderReadMemory(
                decoder, image, reinterpret_cast<const uint8_t *>(file.constData()), std::size_t(file.size()))
            != AVIF_RESULT_OK) {
            avifImageDestroy(image);
            image = nullptr;
        }
        avifDecoderDestroy(decoder);
    }
    made[depth] = image;
    return image;
}

void BM_AvifConversion(benchmark::State &state, int depth)
{
    const avifImage *image = decodedAvif(depth);
    if (!image) {
        state.SkipWithError("avifenc missing or failed");
        return;
    }
    std::vector<uint8_t> pixels(std::size_t(image->width) * image->height * 4);
    auto convert = [&](bool exact) {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.format = AVIF_RGB_FORMAT_BGRA;
        rgb.depth = 8;
        if (exact) {
            rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_BEST_QUALITY;
            rgb.avoidLibYUV = AVIF_TRUE;
        }
        rgb.pixels = pixels.data();
        rgb.rowBytes = image->width * 4;
        QElapsedTimer timer;
        timer.start();
        if (avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK)
            std::abort();
        benchmark::DoNotOptimize(pixels.data());
        return double(timer.nsecsElapsed()) * 1e-9;
    };
    double exactSeconds = 0;
    double libyuvSeconds = 0;
    for (auto _ : state) {
        const double exact = convert(true);
        libyuvSeconds += convert(false);
        exactSeconds += exact;
        state.SetIterationTime(exact);
    }
    const double runs = double(state.iterations());
    state.counters["exact_ms"] = exactSeconds / runs * 1e3;
    state.counters["libyuv_ms"] = libyuvSeconds / runs * 1e3;
    state.counters["ratio"] = exactSeconds / libyuvSeconds;
}

BENCHMARK_CAPTURE(BM_AvifConversion, yuv420_8bit, 8)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AvifConversion, yuv420_10bit, 10)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, heic, std::string("heic"))->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, avif, std::string("avif"))->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, jxl, std::string("jxl"))->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
