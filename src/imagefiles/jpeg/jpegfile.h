#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <memory>

// JPEG through libjpeg-turbo: the whole-picture reader (jpeg.cpp) and the band reader
// (jpegrows.cpp). Every reader bounds each position and size it reads from the file before it allocates or writes, and
// gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readJpeg(Bytes file, const ReadOptions &options);

namespace rowsources {
// The same contract as openRowSource (rows/rowsource.h); takes over `input`.
RowSourceOpen openJpeg(std::unique_ptr<RowInput> input, const SizeLimits &limits);
} // namespace rowsources

namespace jpeg {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace jpeg

} // namespace picunite::imagefiles
