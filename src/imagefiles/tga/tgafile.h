#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// TGA, every image type, recognised by its suffix alone.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readTga(Bytes file, const ReadOptions &options);

namespace tga {
std::optional<PictureHeader> header(Bytes file); // the picture's size, for the entry's limits
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace tga

} // namespace picunite::imagefiles
