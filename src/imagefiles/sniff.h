#pragma once

#include "core/bytes.h"

#include <QString>

namespace picunite::imagefiles {

// The formats we read, each vetted and fuzzed. Any other file, whatever a plugin on the machine
// could make of it, is unrecognised. In the order their signatures are tried: each has its row in
// formats.h's table, in this order.
enum class Format { Unknown, Bmp, Png, Jpeg, Gif, Webp, Tiff, Jxl, Heif, Avif, Ico, Cur, Pnm, Xpm, Xbm, Tga };

// Recognises a file by its first bytes, trying each row's signature in turn. TGA alone carries no
// signature: a name ending in ".tga" whose content matches nothing else, or only an icon's few
// bytes, is taken as TGA.
Format sniffFormat(Bytes file, const QString &fileName);

// The row's name ("png"); empty for Format::Unknown.
const char *formatName(Format format);

// Each format's signature over the file's first bytes.
namespace signatures {
bool isBmp(Bytes head);
bool isPng(Bytes head);
bool isJpeg(Bytes head);
bool isGif(Bytes head);
bool isWebp(Bytes head);
bool isTiff(Bytes head);
bool isJxl(Bytes head); // a bare codestream, or its container
bool isHeif(Bytes head); // an ISO base media file whose brands name HEIF and not AVIF
bool isAvif(Bytes head);
bool isIco(Bytes head);
bool isCur(Bytes head);
bool isPnm(Bytes head);
bool isXpm(Bytes head);
bool isXbm(Bytes head);
} // namespace signatures

} // namespace picunite::imagefiles
