// libFuzzer target: arbitrary bytes through our TGA decoder (every image type, colour maps, the
// run-length packets, origins, the 2.0 footer and extension area).

#include "codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    // Small limits keep each run quick while still letting a short file claim a large picture.
    const ReadOptions options{SizeLimits{4096, qint64(4096) * 4096}, 1};
    const ReadResult loaded = readTga({data, size}, options);
    if (loaded) {
        const QImage &image = loaded.image;
        if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
            __builtin_trap();
        if (!fitsLimits(image.width(), image.height(), options.limits))
            __builtin_trap();
    } else if (loaded.cause.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
