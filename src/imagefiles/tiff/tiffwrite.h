#pragma once

#include "imagefiles/core/sink.h"
#include "imagefiles/imagefile.h"

#include <QImage>

namespace picunite::imagefiles {

// An uncompressed 8-bit RGB TIFF (RGBA with unassociated alpha where the picture has alpha), in
// strips, through libtiff, with the picture's resolution, and the ICC profile and XMP packet of
// `options.metadata` as their tags, and its EXIF block as the TIFF's own tags and Exif directory
// (see tiffmetadata.h), upright and of the picture's size.
WriteResult writeTiff(const QImage &image, Sink &sink, const WriteOptions &options);

} // namespace picunite::imagefiles
