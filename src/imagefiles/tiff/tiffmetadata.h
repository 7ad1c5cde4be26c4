#pragma once

#include "imagefiles/core/metadata.h"
#include "imagefiles/rows/rowsource.h"

// A TIFF's ICC profile (tag 34675) and XMP packet (tag 700) of its first directory, through
// libtiff. Its EXIF (the Exif sub-directory of tag 34665, whose values lie anywhere in the file)
// is not taken: it would have to be rebuilt as a block of its own.
namespace picunite::imagefiles::tiff {

// Each within its cap, else dropped; empty where libtiff cannot read the directory.
Metadata tiffMetadata(RowInput &input);

} // namespace picunite::imagefiles::tiff
