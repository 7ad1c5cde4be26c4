#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// GIF, 87a and 89a, on giflib: the first frame as a browser shows it.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readGif(Bytes file, const ReadOptions &options);

namespace gif {
bool matches(Bytes head); // the signature, over the first bytes
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace gif

} // namespace picunite::imagefiles
