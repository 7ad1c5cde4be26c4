#include "avif/aviffile.h"
#include "core/causes.h"
#include "core/exif.h"
#include "core/pixelform.h"
#include "core/quietstderr.h"
#include "iso/isobmff.h"

#include <avif/avif.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace picunite::imagefiles {

namespace {

struct DecoderDeleter
{
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};

Cause resultCause(avifResult result)
{
    switch (result) {
    case AVIF_RESULT_TRUNCATED_DATA:
    case AVIF_RESULT_IO_ERROR: // the memory reader's answer to a read past the end
        return causes::truncated();
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_NO_AV1_ITEMS_FOUND:
        return causes::unsupportedVariant();
    case AVIF_RESULT_OUT_OF_MEMORY:
        return causes::outOfMemory();
    default:
        return causes::damaged();
    }
}

// The container's geometry, in the order MIAF fixes: clean aperture, then rotation, then mirror.
QImage applyTransforms(QImage image, const avifImage &avif)
{
    if (avif.transformFlags & AVIF_TRANSFORM_CLAP) {
        avifCropRect rect{};
        avifDiagnostics diag{};
        if (avifCropRectConvertCleanApertureBox(&rect, &avif.clap, avif.width, avif.height, avif.yuvFormat, &diag)
            && (rect.x != 0 || rect.y != 0 || rect.width != avif.width || rect.height != avif.height))
            image = image.copy(int(rect.x), int(rect.y), int(rect.width), int(rect.height));
    }
    // irot turns counter-clockwise by angle x 90 degrees; imir then exchanges top and bottom (mode
    // 0) or left and right (mode 1). As Exif orientations, by angle and then mirror (none, 0, 1):
    static constexpr int asExif[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
    const int angle = (avif.transformFlags & AVIF_TRANSFORM_IROT) ? avif.irot.angle & 3 : 0;
    const int mirror = (avif.transformFlags & AVIF_TRANSFORM_IMIR) ? 1 + (avif.imir.mode & 1) : 0;
    return orientImage(std::move(image), asExif[angle][mirror]);
}

} // namespace

ReadResult readAvif(Bytes file, const ReadOptions &options)
{
    // The container's size, read by us: libavif refuses a size over its limits while parsing, in
    // words we could not tell from damage.
    const isobmff::Structure structure = isobmff::readStructure(file);
    if (const isobmff::Item *primary = structure.primaryItem(); primary && primary->ispe)
        if (const Cause refused = sizeRefusal(primary->ispe->first, primary->ispe->second, options.limits);
            !refused.isEmpty())
            return {{}, refused};
    if (const Cause refused = isobmff::checkBacked(structure, file); !refused.isEmpty())
        return {{}, refused};
    auto failure
        = [file](avifResult result) { return isobmff::cutShort(file) ? causes::truncated() : resultCause(result); };

    const std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
    if (!decoder)
        return {{}, causes::outOfMemory()};
    decoder->maxThreads = std::max(1, options.threads);
    decoder->ignoreXMP = AVIF_TRUE;
    // The container's size is checked against our limits below, with the usual text; the area limit
    // bounds what the AV1 stream itself may claim (dav1d refuses a larger frame before allocating it).
    decoder->imageDimensionLimit = 0;
    decoder->imageSizeLimit
        = quint32(std::clamp<qint64>(options.limits.maxArea, 1, std::numeric_limits<quint32>::max()));
    // The clean aperture must be valid; files that lack the pixel-information property, written by
    // early encoders, are read all the same.
    decoder->strictFlags = AVIF_STRICT_CLAP_VALID;

    avifResult result = avifDecoderSetIOMemory(decoder.get(), file.data(), file.size());
    if (result == AVIF_RESULT_OK)
        result = avifDecoderParse(decoder.get());
    if (result != AVIF_RESULT_OK)
        return {{}, failure(result)};
    const avifImage &declared = *decoder->image;
    if (const Cause refused = sizeRefusal(declared.width, declared.height, options.limits); !refused.isEmpty())
        return {{}, refused};

    // The primary image, or the first frame of a sequence.
    {
        const QuietStderr quiet;
        result = avifDecoderNextImage(decoder.get());
    }
    if (result != AVIF_RESULT_OK)
        return {{}, failure(result)};
    const avifImage &decoded = *decoder->image;
    if (const Cause refused = sizeRefusal(decoded.width, decoded.height, options.limits); !refused.isEmpty())
        return {{}, refused};

    const bool alpha = decoded.alphaPlane != nullptr;
    QImage image(int(decoded.width), int(decoded.height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &decoded);
    // QImage's 32-bit formats are B, G, R, A in memory on a little-endian machine. 10- and 12-bit
    // samples come to 8 bits by libavif's own rounding, round(v * 255 / (2^n - 1)); a file that
    // declares premultiplied alpha is unpremultiplied on the way (rgb.alphaPremultiplied false).
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "BGRA is QImage's ARGB32 only on little-endian machines");
    rgb.format = AVIF_RGB_FORMAT_BGRA;
    rgb.depth = 8;
    rgb.alphaPremultiplied = AVIF_FALSE;
    rgb.pixels = image.bits();
    rgb.rowBytes = quint32(image.bytesPerLine());
    result = avifImageYUVToRGB(&decoded, &rgb);
    if (result != AVIF_RESULT_OK)
        return {{}, failure(result)};

    if (decoded.transformFlags & (AVIF_TRANSFORM_CLAP | AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR))
        image = applyTransforms(std::move(image), decoded);
    // Exif's orientation describes the same turn as irot/imir where a file has both (phones write
    // both); it is taken only from files that carry no turn of their own.
    if (!(decoded.transformFlags & (AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR)) && decoded.exif.size > 0)
        image = orientImage(std::move(image), exifOrientation(exifItemTiff({decoded.exif.data, decoded.exif.size})));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (alpha)
        image = toStoredForm(std::move(image));
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
