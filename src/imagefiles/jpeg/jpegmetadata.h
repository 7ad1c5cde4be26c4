#pragma once

#include "imagefiles/core/metadata.h"

#include <cstdio> // jpeglib.h needs FILE

#include <jpeglib.h>

// A JPEG's EXIF block (APP1 "Exif\0\0"), XMP packet (APP1 "http://ns.adobe.com/xap/1.0/\0") and ICC
// profile (APP2 "ICC_PROFILE\0" chunks, joined in their sequence order), read from the markers
// libjpeg saved and written as markers after the frame's start.
namespace picunite::imagefiles {

// Before jpeg_read_header: keep APP1 and APP2 whole (each at most 64 KiB).
void saveMetadataMarkers(j_decompress_ptr info);

// After jpeg_read_header: the first EXIF and XMP markers and the ICC profile, each dropped when
// over its cap; an ICC profile whose chunks are missing, repeated or out of range is dropped
// (libjpeg-turbo's own joining).
Metadata jpegMetadata(j_decompress_ptr info);

// After jpeg_start_compress: the blocks of `metadata` as markers, each where a marker can hold it
// (EXIF and XMP in one APP1 each; ICC in as many APP2 chunks as it takes), else dropped.
void writeJpegMetadata(j_compress_ptr info, const Metadata &metadata);

} // namespace picunite::imagefiles
