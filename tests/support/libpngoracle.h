#pragma once

#include "imagefiles/imagefile.h"
#include "imagefiles/png/pngchunks.h"

// The PNG reader's oracle, for its tests, fuzz target and benchmark: the walked file decoded by
// libpng, for every kind. The reader's own paths (png/pngfast.h) are held to it.
namespace picunite::imagefiles::png {

ReadResult decodeWithLibpng(Bytes file, const Layout &layout);

} // namespace picunite::imagefiles::png
