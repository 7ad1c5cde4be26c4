// libFuzzer target, differential: the TIFF band reader against the TIFF whole-picture reader on the
// same bytes. Both give the same pixels, or both refuse with the same cause; a file the band reader
// leaves to the whole-picture reader (a turned picture) is still read whole, for its own faults.
// The first byte picks the band height, so band edges fall everywhere.

#include "imagefile.h"
#include "metadata_check.h"
#include "rows/rowsource.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_tiff";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size < 5)
        return 0;
    using namespace picunite::imagefiles;
    const int band = 1 + data[0] % 37;
    const Bytes file(data + 1, size - 1);
    const bool tiff = std::memcmp(file.data(), "II", 2) == 0 || std::memcmp(file.data(), "MM", 2) == 0;
    if (!tiff)
        return 0;
    // Small limits keep each run fast; both readers are held to the same ones.
    const SizeLimits limits{2048, 2048 * 512};
    ReadOptions options;
    options.limits = limits;
    options.metadata = true;
    const ReadResult whole = readImage(file, {}, options);
    fuzzsupport::checkMetadata(whole.metadata, whole.image.width(), whole.image.height());

    RowSourceOpen opened = openRowSource(file, limits);
    if (!opened.source && opened.cause.isEmpty())
        return 0;
    QImage banded;
    Cause bandCause = opened.cause;
    if (opened.source) {
        RowSource &source = *opened.source;
        if (!fitsLimits(source.width(), source.height(), limits))
            __builtin_trap();
        banded = QImage(source.width(), source.height(), QImage::Format_ARGB32);
        for (int top = 0; top < source.height(); top += band) {
            if (!source.read(banded.scanLine(top), banded.bytesPerLine(), std::min(band, source.height() - top))) {
                banded = QImage();
                bandCause = source.cause();
                break;
            }
        }
    }
    if (whole.image.isNull() != banded.isNull() || (banded.isNull() && whole.cause.id() != bandCause.id())) {
        std::fprintf(stderr, "whole: %s\nbands: %s\n", whole ? "read" : qPrintable(whole.cause.text()),
            !banded.isNull() ? "read" : qPrintable(bandCause.text()));
        __builtin_trap();
    }
    if (banded.isNull())
        return 0;
    const QImage expected = whole.image.convertToFormat(QImage::Format_ARGB32);
    if (expected.size() != banded.size() || (whole.image.hasAlphaChannel() && !opened.source->hasAlpha()))
        __builtin_trap();
    for (int y = 0; y < banded.height(); ++y)
        if (std::memcmp(expected.constScanLine(y), banded.constScanLine(y), std::size_t(banded.width()) * 4) != 0)
            __builtin_trap();
    return 0;
}
