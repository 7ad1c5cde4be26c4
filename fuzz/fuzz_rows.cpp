// libFuzzer target, differential: the band readers (BMP, PNG, JPEG, TIFF, WebP by rows) against the
// whole-picture readers on the same bytes. Both give the same pixels, or both refuse; a file the
// band readers leave to the whole-picture path proves nothing and is passed over. The first byte
// picks the band height, so band edges fall everywhere.

#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "metadata_check.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_rows";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size < 2)
        return 0;
    using namespace picunite::imagefiles;
    const int band = 1 + data[0] % 37;
    const Bytes file(data + 1, size - 1);
    // Small limits keep each run fast; both readers are held to the same ones.
    const SizeLimits limits{2048, 2048 * 512};

    RowSourceOpen opened = openRowSource(file, limits);
    if (!opened.source && opened.cause.isEmpty())
        return 0;
    QImage banded;
    if (opened.source) {
        RowSource &source = *opened.source;
        if (!fitsLimits(source.width(), source.height(), limits))
            __builtin_trap();
        banded = QImage(source.width(), source.height(), QImage::Format_ARGB32);
        for (int top = 0; top < source.height(); top += band) {
            if (!source.read(banded.scanLine(top), banded.bytesPerLine(), std::min(band, source.height() - top))) {
                banded = QImage();
                break;
            }
        }
    }
    ReadOptions options;
    options.limits = limits;
    options.metadata = true;
    const ReadResult whole = readImage(file, {}, options);
    // Both readers take the same metadata from the file, within the caps.
    fuzzsupport::checkMetadata(whole.metadata, whole.image.width(), whole.image.height());
    if (whole && opened.source && !fuzzsupport::sameMetadata(whole.metadata, opened.source->metadata()))
        __builtin_trap();
    if (whole.image.isNull() != banded.isNull()) { // one read it, the other refused
        std::fprintf(stderr, "whole: %s\nbands: %s\n", whole ? "read" : qPrintable(whole.cause.text()),
            !banded.isNull() ? "read" : qPrintable((opened.source ? opened.source->cause() : opened.cause).text()));
        __builtin_trap();
    }
    if (banded.isNull())
        return 0;
    const QImage expected = whole.image.convertToFormat(QImage::Format_ARGB32);
    if (expected.size() != banded.size())
        __builtin_trap();
    for (int y = 0; y < banded.height(); ++y)
        if (std::memcmp(expected.constScanLine(y), banded.constScanLine(y), std::size_t(banded.width()) * 4) != 0)
            __builtin_trap();
    return 0;
}
