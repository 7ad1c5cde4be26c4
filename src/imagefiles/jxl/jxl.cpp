#include "base/pixelform.h"
#include "base/workpool.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/core/quietstderr.h"
#include "imagefiles/jxl/jxlfile.h"

#include <jxl/decode.h>
#include <jxl/parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace picunite::imagefiles {

namespace {

struct DecoderDeleter
{
    void operator()(JxlDecoder *decoder) const { JxlDecoderDestroy(decoder); }
};

// libjxl's parallel work on the work pool (the module's own copy, which in a decoding process is
// the only one started), with at most `threads` threads at once.
// libjxl keeps scratch memory per thread number, so every thread that takes part in one call is
// given a number of its own, below the count that call's init was told: the first time it runs
// an index of that call. A caller's own number is put back when the call ends, should it have
// been running an index of an outer call.
struct PoolRunner
{
    int threads;
};

struct RunnerThread
{
    quint64 call = 0; // the call this thread last took part in
    uint32_t number = 0;
};
thread_local RunnerThread runnerThread;
std::atomic<quint64> runnerCalls{0};

JxlParallelRetCode runOnPool(void *runnerOpaque, void *jpegxlOpaque, JxlParallelRunInit init,
    JxlParallelRunFunction func, uint32_t startRange, uint32_t endRange)
{
    const auto *runner = static_cast<const PoolRunner *>(runnerOpaque);
    const int threads = std::clamp(runner->threads, 1, WorkPool::shared().concurrency());
    if (const JxlParallelRetCode failed = init(jpegxlOpaque, size_t(threads)); failed != 0)
        return failed;
    if (endRange <= startRange)
        return 0;
    const RunnerThread outer = runnerThread;
    const quint64 call = runnerCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic<uint32_t> numbers{0};
    parallelFor(
        int(endRange - startRange),
        [&](int i) {
            if (runnerThread.call != call)
                runnerThread = {call, numbers.fetch_add(1, std::memory_order_relaxed)};
            func(jpegxlOpaque, startRange + uint32_t(i), runnerThread.number);
        },
        threads - 1);
    runnerThread = outer;
    return 0;
}

// libjxl's R, G, B, A bytes, in place, into QImage's B, G, R, A words (alpha 255 where the file
// has none, as libjxl fills it), in bands of rows on the work pool.
constexpr int SwapBandRows = 64;

void swapRedAndBlue(QImage &image, int threads)
{
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const int width = image.width();
    const int height = image.height();
    const int bands = (height + SwapBandRows - 1) / SwapBandRows;
    const auto swapBand = [&](int band) {
        const int end = std::min(height, (band + 1) * SwapBandRows);
        for (int y = band * SwapBandRows; y < end; ++y) {
            auto *row = reinterpret_cast<quint32 *>(bits + y * bytesPerLine);
            for (int x = 0; x < width; ++x) {
                const quint32 p = row[x];
                row[x] = (p & 0xFF00FF00u) | (p & 0xFFu) << 16 | ((p >> 16) & 0xFFu);
            }
        }
    };
    if (threads <= 1) {
        for (int band = 0; band < bands; ++band)
            swapBand(band);
        return;
    }
    parallelFor(bands, swapBand, threads - 1);
}

} // namespace

ReadResult readJxl(Bytes file, const ReadOptions &options)
{
    const std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
    if (!decoder)
        return {{}, causes::outOfMemory()};
    PoolRunner runner{options.threads};
    if (options.threads > 1 && JxlDecoderSetParallelRunner(decoder.get(), runOnPool, &runner) != JXL_DEC_SUCCESS)
        return {{}, causes::outOfMemory()};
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
            swapRedAndBlue(image, options.threads);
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
