// libFuzzer target: arbitrary bytes through the whole loading path (format guess, the structural
// checks, the RLE decoder, Qt's readers, conversion to the pane's pixel form).

#include "imagefiles/imagefile.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_load";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The readers' own complaints about broken input would drown the fuzzer's report.
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;

    // The first byte picks a name hint, so the suffix rule for TGA is reached too.
    static const char *const hints[] = {"picture", "picture.tga", "picture.bmp", "picture.png"};
    const QString hint = size ? QString::fromLatin1(hints[data[0] % 4]) : QString();
    using namespace picunite::imagefiles;
    const ReadResult loaded = readImage({data, size}, hint);
    if (loaded) {
        const QImage &image = loaded.image;
        if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
            __builtin_trap();
        if (!fitsLimits(image.width(), image.height(), WindowLimits))
            __builtin_trap();
    }
    return 0;
}
