// libFuzzer target: arbitrary bytes read as a WebP file through the picture-file layer (libwebp straight into
// the picture, the first frame of an animation through the demuxer).

#include "imagefile.h"

#include <QCoreApplication>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_webp";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // Only inputs that carry the format's signature: the other readers have targets of their own,
    // and time spent in them here is time not spent on this reader.
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0)
        return 0;

    using namespace picunite::imagefiles;
    // Limits well under the window's: a mutated header that claims a large picture the data can
    // still fill (arithmetic coding, lossless WebP) would otherwise cost a large decode per run.
    const ReadOptions options{{4096, qint64(1024) * 1024}, 1};
    const ReadResult loaded = readImage({data, size}, QStringLiteral("picture.webp"), options);
    if (loaded) {
        const QImage &image = loaded.image;
        if ((image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
            || !fitsLimits(image.width(), image.height(), options.limits))
            __builtin_trap();
    } else if (loaded.cause.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
