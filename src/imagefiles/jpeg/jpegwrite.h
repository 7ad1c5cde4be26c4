#pragma once

#include "imagefiles/core/sink.h"
#include "imagefiles/imagefile.h"

#include <QImage>

namespace picunite::imagefiles {

// A baseline JPEG through libjpeg-turbo, of RGB32 or ARGB32 pixels (alpha dropped): the quality of
// `options` (75 when unset), its chroma subsampling, the JFIF density from the picture's dots per
// metre, and its metadata (jpegmetadata.h) as made for this picture by metadataForOutput.
WriteResult writeJpeg(const QImage &image, Sink &sink, const WriteOptions &options);

// Whether a quality gives 4:2:0 chroma under `subsampling`.
bool subsamplesChroma(int quality, ChromaSubsampling subsampling);

} // namespace picunite::imagefiles
