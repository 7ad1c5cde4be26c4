#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"

#include <memory>

// PNG: the whole-picture reader (png.cpp, with the fast path of pngfast.h), the band reader (pngrows.cpp); the writer
// is pngwrite.h. Every reader bounds each position and size it reads from the file before it allocates or writes, and
// gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readPng(Bytes file, const ReadOptions &options);

namespace rowsources {
// The same contract as openRowSource (rows/rowsource.h); takes over `input`.
RowSourceOpen openPng(std::unique_ptr<RowInput> input, const SizeLimits &limits);
} // namespace rowsources

namespace png {
bool matches(Bytes head); // the signature, over the first bytes
// IHDR's size and depth, as stored, after the signature (its CRC unchecked: ICO reads its PNGs'
// sizes so); nullopt when the file has none.
std::optional<PictureHeader> header(Bytes file);
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace png

} // namespace picunite::imagefiles
