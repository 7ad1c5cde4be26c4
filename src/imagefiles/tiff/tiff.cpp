/*
 * Decodes a TIFF held in memory into one QImage. The decoder vets the file before any pixel memory
 * is taken, fills the image band by band, and only the complete picture is turned and put in
 * stored form.
 */
#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/tiff/tiffdecoder.h"
#include "imagefiles/tiff/tifffile.h"
#include "imagefiles/tiff/tiffmetadata.h"

namespace picunite::imagefiles {

ReadResult readTiff(Bytes file, const ReadOptions &options)
{
    MemoryInput input(file);
    Cause cause;
    const auto decoder = tiff::TiffDecoder::open(input, options.limits, cause);
    if (!decoder)
        return {{}, cause};
    QImage image = newPicture(
        decoder->width(), decoder->height(), decoder->hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    // Bands must be asked for in order, top down, as the decoder keeps its own row count: 100 rows
    // in bands of 64 start at 0 and 64, the second cut to 36.
    for (int y = 0; y < image.height(); y += decoder->bandHeight())
        if (!decoder->nextBand(image.scanLine(y), image.bytesPerLine()))
            return {{}, decoder->cause()};
    image = orientImage(std::move(image), decoder->orientation());
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    ReadResult result(std::move(image));
    if (options.metadata)
        result.metadata = tiff::tiffMetadata(input);
    return result;
}

} // namespace picunite::imagefiles
