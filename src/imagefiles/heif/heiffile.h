#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// HEIF/HEIC through libheif, in the module (heifavifjxl/moduleinterface.h).
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readHeif(Bytes file, const ReadOptions &options);

namespace heif {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace heif

} // namespace picunite::imagefiles
