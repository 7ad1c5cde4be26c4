#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <memory>

// TIFF and BigTIFF: the whole-picture reader (tiff.cpp) and the band reader (tiffrows.cpp), both
// over one decoding core (tiffdecoder.h) and one libtiff I/O adapter (tiffclient.h), so that they
// give the same pixels and the same refusals. Only the first directory is read; the whole-picture
// reader applies its Orientation tag, and the band reader leaves a turned picture to it.
namespace picunite::imagefiles {

ReadResult readTiff(Bytes file, const ReadOptions &options);

namespace rowsources {
// The same contract as openRowSource (rows/rowsource.h); takes over `input`.
RowSourceOpen openTiff(std::unique_ptr<RowInput> input, const SizeLimits &limits);
} // namespace rowsources

namespace tiff {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace tiff

} // namespace picunite::imagefiles
