#pragma once

#include "core/bytes.h"
#include "imagefile.h"

// TGA, every image type, recognised by its suffix alone.
// Every reader bounds each position and size it reads from the file before it allocates or writes,
// and gives RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readTga(Bytes file, const ReadOptions &options);

} // namespace picunite::imagefiles
