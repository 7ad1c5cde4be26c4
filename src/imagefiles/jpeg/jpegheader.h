#pragma once

#include <cstdio> // jpeglib.h needs FILE

#include <QtGlobal>
#include <jpeglib.h>

// What the whole-picture reader and the band reader both take from a JPEG's header, once read,
// so that both turn and refuse the same files.
namespace picunite::imagefiles {

// The EXIF orientation (1 to 8) of the saved APP1 markers; 1 where there is none.
int jpegOrientation(const jpeg_decompress_struct &info);

// The fewest entropy-coded bits the first scan can take: with Huffman codes every block of a
// sequential scan needs at least a DC code and an end of block, and every block of a progressive DC
// scan at least one bit. A header claiming more blocks than the rest of the file can carry belongs
// to a file that ends before its picture does, and is refused before the picture is allocated.
// Arithmetic coding can spend less than a bit on a block, so it has no such floor.
quint64 jpegLeastScanBits(const jpeg_decompress_struct &info);

} // namespace picunite::imagefiles
