#pragma once

#include "imagefiles/core/metadata.h"
#include "imagefiles/png/pngchunks.h"
#include "imagefiles/rows/rowsource.h"

#include <vector>

// A PNG's metadata: the EXIF block of eXIf, the ICC profile of iCCP (zlib, inflated) and the XMP
// packet of the iTXt chunk keyed "XML:com.adobe.xmp" (its text compressed or not), or of a zTXt
// chunk of that key, as libvips writes it.
namespace picunite::imagefiles::png {

// From the chunks a walk noted (Layout::exif, iccProfile, texts), each read and inflated within
// its cap; a chunk that is malformed, or would be larger, is dropped.
Metadata pngMetadata(RowInput &input, const Layout &layout);

// The chunks that hold `metadata`, ready to write before the image data: iCCP (compressed),
// eXIf, iTXt (uncompressed, as XMP's own rules ask, so that a scanner finds the packet).
std::vector<uchar> pngMetadataChunks(const Metadata &metadata);

} // namespace picunite::imagefiles::png
