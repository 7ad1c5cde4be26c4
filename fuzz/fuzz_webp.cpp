// libFuzzer target: arbitrary bytes read as a WebP file through the picture-file layer (libwebp straight into
// the picture, the first frame of an animation through the demuxer, EXIF orientation), differential
// for still pictures against libwebp's own simple decode: the same pixels, as stored or under one
// of the eight orientations, turned pixel by pixel as they are defined; and the band reader on the
// same bytes against the whole-picture reader: the same pixels, or both refuse.

#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "metadata_check.h"
#include "orientation_oracle.h"

#include <QCoreApplication>

#include <cstring>

#include <webp/decode.h>

namespace {

using fuzzsupport::oriented;

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(a.width()) * 4) != 0)
            return false;
    return true;
}

// The picture as the band reader gives it, in bands of 7 rows; null when it refuses or leaves the
// file to the whole-picture reader (`left` then set).
QImage inBands(picunite::imagefiles::Bytes file, const picunite::imagefiles::SizeLimits &limits, bool &left)
{
    using namespace picunite::imagefiles;
    RowSourceOpen opened = openRowSource(file, limits);
    left = !opened.source && opened.cause.isEmpty();
    if (!opened.source)
        return {};
    RowSource &source = *opened.source;
    if (!fitsLimits(source.width(), source.height(), limits))
        __builtin_trap();
    QImage image(source.width(), source.height(), QImage::Format_ARGB32);
    for (int top = 0; top < image.height(); top += 7)
        if (!source.read(image.scanLine(top), image.bytesPerLine(), std::min(7, image.height() - top)))
            return {};
    return image;
}

} // namespace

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
    const ReadOptions options{{4096, qint64(1024) * 1024}, 1, true};
    const ReadResult loaded = readImage({data, size}, QStringLiteral("picture.webp"), options);
    fuzzsupport::checkMetadata(loaded.metadata, loaded.image.width(), loaded.image.height());
    bool left = false;
    const QImage banded = inBands({data, size}, options.limits, left);
    if (!left
        && (banded.isNull() != !loaded
            || (!banded.isNull() && !samePixels(banded, loaded.image.convertToFormat(QImage::Format_ARGB32)))))
        __builtin_trap();
    if (!loaded) {
        if (loaded.cause.isEmpty())
            __builtin_trap();
        return 0;
    }
    const QImage &image = loaded.image;
    if ((image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        || !fitsLimits(image.width(), image.height(), options.limits))
        __builtin_trap();
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.has_animation)
        return 0;
    int width = 0, height = 0;
    uint8_t *pixels = WebPDecodeBGRA(data, size, &width, &height);
    if (!pixels)
        __builtin_trap(); // we gave a picture where libwebp itself gives up
    const QImage plain = QImage(pixels, width, height, width * 4, QImage::Format_ARGB32).copy();
    WebPFree(pixels);
    const QImage ours = image.convertToFormat(QImage::Format_ARGB32);
    bool matched = false;
    for (int orientation = 1; orientation <= 8 && !matched; ++orientation)
        matched = samePixels(ours, oriented(plain, orientation));
    if (!matched)
        __builtin_trap();
    return 0;
}
