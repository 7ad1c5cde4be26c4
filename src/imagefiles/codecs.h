#pragma once

// Every format's face, for the dispatch and for the tests and fuzz targets that call one reader.
#include "avif/aviffile.h"
#include "bmp/bmpfile.h"
#include "gif/giffile.h"
#include "heif/heiffile.h"
#include "ico/icofile.h"
#include "jpeg/jpegfile.h"
#include "jxl/jxlfile.h"
#include "png/pngfile.h"
#include "pnm/pnmfile.h"
#include "qt/qtfile.h"
#include "tga/tgafile.h"
#include "tiff/tifffile.h"
#include "webp/webpfile.h"
