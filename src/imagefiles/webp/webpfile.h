#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <memory>

// WebP through libwebp, the first frame of an animation.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readWebp(Bytes file, const ReadOptions &options);

namespace webp {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace webp

namespace rowsources {
// The same contract as openRowSource (rows/rowsource.h); takes over `input`. Still pictures that need
// no turning (webprows.cpp).
RowSourceOpen openWebp(std::unique_ptr<RowInput> input, const SizeLimits &limits);
} // namespace rowsources

} // namespace picunite::imagefiles
