#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <memory>

// BMP: every header version and depth (bmpread.cpp), the band reader of uncompressed files (bmprows.cpp); the writer is
// bmpwrite.h. Every reader bounds each position and size it reads from the file before it allocates or writes, and
// gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readBmp(Bytes file, const ReadOptions &options);

namespace rowsources {
// The same contract as openRowSource (rows/rowsource.h); takes over `input`.
RowSourceOpen openBmp(std::unique_ptr<RowInput> input, const SizeLimits &limits);
} // namespace rowsources

namespace bmp {
bool matches(Bytes head); // the signature, over the first bytes
std::optional<PictureHeader> header(Bytes file); // the picture's size, for the entry's limits
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace bmp

} // namespace picunite::imagefiles
