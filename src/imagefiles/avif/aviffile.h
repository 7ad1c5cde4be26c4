#pragma once

#include "core/bytes.h"
#include "imagefile.h"

// AVIF through libavif, in the module (module/modernformats.h).
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readAvif(Bytes file, const ReadOptions &options);

} // namespace picunite::imagefiles
