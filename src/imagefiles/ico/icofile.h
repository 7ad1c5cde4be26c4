#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// ICO and CUR: the largest image of the directory, the deepest of that size, a PNG inside read by
// our PNG reader and a device-independent bitmap with its AND mask read here.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readIco(Bytes file, const ReadOptions &options);

namespace ico {
bool matches(Bytes head); // the signature, over the first bytes
std::optional<PictureHeader> header(Bytes file); // the picture's size, for the entry's limits
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace ico

} // namespace picunite::imagefiles
