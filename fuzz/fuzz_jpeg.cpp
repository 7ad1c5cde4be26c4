// libFuzzer target: arbitrary bytes read as a JPEG file through the picture-file layer (libjpeg with
// our error manager, scan limit and size floor; EXIF orientation; CMYK conversion).

#include "imagefile.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_jpeg";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // Only inputs that carry the format's signature: the other readers have targets of their own,
    // and time spent in them here is time not spent on this reader.
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return 0;

    using namespace picunite::imagefiles;
    // Limits well under the window's: a mutated header that claims a large picture the data can
    // still fill (arithmetic coding, lossless WebP) would otherwise cost a large decode per run.
    const ReadOptions options{{4096, qint64(1024) * 1024}, 1};
    const ReadResult loaded = readImage({data, size}, QStringLiteral("picture.jpg"), options);
    if (loaded) {
        const QImage &image = loaded.image;
        if (image.format() != QImage::Format_RGB32 || !fitsLimits(image.width(), image.height(), options.limits))
            __builtin_trap();
    } else if (loaded.cause.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
