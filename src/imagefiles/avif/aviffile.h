#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// AVIF through libavif, in the module (heifavifjxl/moduleinterface.h).
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readAvif(Bytes file, const ReadOptions &options);

namespace avif {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace avif

} // namespace picunite::imagefiles
