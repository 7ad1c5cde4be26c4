#pragma once

#include "core/bytes.h"
#include "imagefile.h"

// PBM, PGM and PPM, plain and raw, and PAM.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readPnm(Bytes file, const ReadOptions &options);

} // namespace picunite::imagefiles
