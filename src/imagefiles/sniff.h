#pragma once

#include "core/bytes.h"

#include <QString>

namespace picunite::imagefiles {

// The formats we read, each vetted and fuzzed. Any other file, whatever a plugin on the machine
// could make of it, is unrecognised.
enum class Format { Unknown, Bmp, Png, Jpeg, Gif, Webp, Tiff, Ico, Cur, Tga, Pnm, Xbm, Xpm, Heif, Avif, Jxl };

// Recognises a file by its first bytes. TGA alone carries no signature: a name ending in ".tga"
// whose content matches nothing else is taken as TGA.
Format sniffFormat(Bytes file, const QString &fileName);

const char *formatName(Format format);

} // namespace picunite::imagefiles
