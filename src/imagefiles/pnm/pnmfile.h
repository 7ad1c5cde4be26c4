#pragma once

#include "base/bytes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"

// PBM, PGM and PPM, plain and raw, and PAM.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readPnm(Bytes file, const ReadOptions &options);

namespace pnm {
bool matches(Bytes head); // the signature, over the first bytes
std::optional<PictureHeader> header(Bytes file); // the picture's size, for the entry's limits
std::span<const FormatRow> formatRows(); // the row(s) of the table (formats.h)
} // namespace pnm

} // namespace picunite::imagefiles
