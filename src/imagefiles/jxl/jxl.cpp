#include "core/causes.h"
#include "core/picturememory.h"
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

// libjxl's R, G, B, A bytes, in place, into QImage's B, G, R, A words (alpha 255 where the file
// has none, as libjxl fills it), in bands of rows on libjxl's own threads where it has them.
struct Swap
{
    uchar *bits;
    qsizetype bytesPerLine;
    int width;
    int height;
    int bandRows;
};

constexpr int SwapBandRows = 64;

void swapBand(void *opaque, uint32_t band, size_t /*thread*/)
{
    const auto *swap = static_cast<const Swap *>(opaque);
    const int end = std::min(swap->height, int(band + 1) * swap->bandRows);
    for (int y = int(band) * swap->bandRows; y < end; ++y) {
        auto *row = reinterpret_cast<quint32 *>(swap->bits + y * swap->bytesPerLine);
        for (int x = 0; x < swap->width; ++x) {
            const quint32 p = row[x];
            row[x] = (p & 0xFF00FF00u) | (p & 0xFFu) << 16 | ((p >> 16) & 0xFFu);
        }
    }
}

int noThreadSetup(void * /*opaque*/, size_t /*threads*/)
{
    return 0;
}

void swapRedAndBlue(QImage &image, void *runner)
{
    Swap swap{image.bits(), image.bytesPerLine(), image.width(), image.height(), SwapBandRows};
    const auto bands = uint32_t((image.height() + SwapBandRows - 1) / SwapBandRows);
    // The runner fails only when the set-up does, before any band has run.
    if (runner && JxlThreadParallelRunner(runner, &swap, noThreadSetup, swapBand, 0, bands) == 0)
        return;
    for (uint32_t band = 0; band < bands; ++band)
        swapBand(&swap, band, 0);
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
    JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    QImage image;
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
            image = newPicture(int(turned ? info.ysize : info.xsize), int(turned ? info.xsize : info.ysize),
                alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            if (image.isNull())
                return {{}, causes::outOfMemory()};
            // Straight into the picture's own rows, which libjxl fills once from its threads.
            format.align = size_t(image.bytesPerLine());
            size_t needed = 0;
            if (JxlDecoderImageOutBufferSize(decoder.get(), &format, &needed) != JXL_DEC_SUCCESS
                || needed > size_t(image.sizeInBytes())
                || JxlDecoderSetImageOutBuffer(decoder.get(), &format, image.bits(), size_t(image.sizeInBytes()))
                    != JXL_DEC_SUCCESS)
                return {{}, causes::damaged()};
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            if (image.isNull())
                return {{}, causes::damaged()};
            swapRedAndBlue(image, runner.get());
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
