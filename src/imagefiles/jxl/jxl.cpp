#include "core/causes.h"
#include "core/pixelform.h"
#include "core/quietstderr.h"
#include "jxl/jxlfile.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <memory>

namespace picunite::imagefiles {

namespace {

struct DecoderDeleter
{
    void operator()(JxlDecoder *decoder) const { JxlDecoderDestroy(decoder); }
};
struct RunnerDeleter
{
    void operator()(void *runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// Where libjxl's worker callback writes: the picture's rows, taken once, so that the threads
// touch no QImage (scanLine() would detach, and count it, on every call).
struct Target
{
    uchar *bits;
    qsizetype bytesPerLine;
    size_t width;
    size_t height;
};

// Runs of R, G, B, A bytes (alpha 255 where the file has none) into QImage's B, G, R, A words.
// libjxl calls this from its worker threads, each time for a different run of pixels.
void storePixels(void *opaque, size_t x, size_t y, size_t count, const void *pixels)
{
    const auto *target = static_cast<const Target *>(opaque);
    if (y >= target->height || x > target->width || count > target->width - x)
        return;
    const auto *in = static_cast<const uchar *>(pixels);
    auto *out = reinterpret_cast<quint32 *>(target->bits + qsizetype(y) * target->bytesPerLine) + x;
    for (size_t i = 0; i < count; ++i, in += 4)
        out[i] = quint32(in[3]) << 24 | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
}

} // namespace

ReadResult readJxl(Bytes file, const ReadOptions &options)
{
    const std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
    if (!decoder)
        return {{}, causes::outOfMemory()};
    std::unique_ptr<void, RunnerDeleter> runner;
    if (options.threads > 1) {
        runner.reset(JxlThreadParallelRunnerCreate(nullptr, size_t(options.threads)));
        if (!runner
            || JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS)
            return {{}, causes::outOfMemory()};
    }
    // The header's orientation is applied by libjxl (the format has Exif's agree with it); a
    // file that declares premultiplied alpha comes out straight; animations give their first
    // frame, with the frames it is composed of blended.
    if (JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS
        || JxlDecoderSetKeepOrientation(decoder.get(), JXL_FALSE) != JXL_DEC_SUCCESS
        || JxlDecoderSetUnpremultiplyAlpha(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS
        || JxlDecoderSetInput(decoder.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
        return {{}, causes::damaged()};
    // The input is left open: a file that ends early then asks for more, which is how a cut file
    // is told from a damaged one (closed input turns it into a plain error).
    const QuietStderr quiet;

    // 8 bits per channel: libjxl rounds its samples to the nearest of 256 levels over the full range.
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    QImage image;
    Target target{};
    bool alpha = false;
    for (;;) {
        switch (JxlDecoderProcessInput(decoder.get())) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo info;
            if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
                return {{}, causes::damaged()};
            const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            const qint64 width = turned ? info.ysize : info.xsize;
            const qint64 height = turned ? info.xsize : info.ysize;
            if (const Cause refused = sizeRefusal(width, height, options.limits); !refused.isEmpty())
                return {{}, refused};
            alpha = info.alpha_bits > 0;
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            JxlBasicInfo info;
            if (!image.isNull() || JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
                return {{}, causes::damaged()};
            const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            image = QImage(int(turned ? info.ysize : info.xsize), int(turned ? info.xsize : info.ysize),
                alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            if (image.isNull())
                return {{}, causes::outOfMemory()};
            target = {image.bits(), image.bytesPerLine(), size_t(image.width()), size_t(image.height())};
            if (JxlDecoderSetImageOutCallback(decoder.get(), &format, storePixels, &target) != JXL_DEC_SUCCESS)
                return {{}, causes::damaged()};
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            if (image.isNull())
                return {{}, causes::damaged()};
            return {alpha ? toStoredForm(std::move(image)) : std::move(image), {}};
        case JXL_DEC_NEED_MORE_INPUT:
            return {{}, causes::truncated()};
        case JXL_DEC_SUCCESS: // every event seen, no picture
        case JXL_DEC_ERROR:
        default:
            return {{}, causes::damaged()};
        }
    }
}

} // namespace picunite::imagefiles
