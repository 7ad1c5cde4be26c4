// libFuzzer target: arbitrary bytes read as a HEIF, AVIF or JPEG XL file through the picture-file
// layer, built once per format (FUZZ_SUFFIX names the file the bytes pretend to be; recognition is
// by content all the same). Our own checks run first (the item boxes and the primary item's size
// for HEIF and AVIF, the AV1 sequence header against ispe, the ipma merge for libavif), then libheif
// with libde265 / dav1d / aom, libavif with dav1d (libheif where libavif refuses), or libjxl decoding
// into the picture's own rows. The libraries are the system's,
// not instrumented: coverage guides the search through our code and the sanitizers watch it; a crash
// inside a library still ends the run.

#include "imagefiles/imagefile.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_" FUZZ_SUFFIX;
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    using namespace picunite::imagefiles;
    // Limits a little under the window's keep a mutated header from asking for a gigabyte per run.
    const ReadOptions options{{8192, qint64(4096) * 4096}, 1};
    const ReadResult loaded = readImage({data, size}, QStringLiteral("picture." FUZZ_SUFFIX), options);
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
