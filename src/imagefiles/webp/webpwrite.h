#pragma once

#include "imagefiles/core/sink.h"
#include "imagefiles/imagefile.h"

#include <QImage>

namespace picunite::imagefiles {

// A still WebP through libwebp: lossy at the quality of `options` (75 when unset), lossless at 100,
// with alpha where the picture has it. Metadata (as metadataForOutput makes it) goes into an
// extended file's ICCP, EXIF and "XMP " chunks through libwebpmux, which sets the VP8X flags.
WriteResult writeWebp(const QImage &image, Sink &sink, const WriteOptions &options);

} // namespace picunite::imagefiles
