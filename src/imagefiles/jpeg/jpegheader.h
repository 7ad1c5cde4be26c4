#pragma once

#include "base/bytes.h"
#include "imagefiles/core/causes.h"

#include <cstdio> // jpeglib.h needs FILE

#include <QString>
#include <QtGlobal>
#include <jpeglib.h>

// What the whole-picture reader and the band reader both take from libjpeg, once a header is read,
// so that both turn, cost and refuse the same files alike.
namespace picunite::imagefiles {

// The EXIF orientation (1 to 8) of the saved APP1 markers; 1 where there is none.
int jpegOrientation(const jpeg_decompress_struct &info);

// The blocks one scan over `count` of the frame's components visits: a component's own blocks
// when it is alone in the scan, whole MCUs when several are interleaved.
quint64 jpegScanBlocks(const jpeg_decompress_struct &info, const jpeg_component_info *const *components, int count);

// The fewest entropy-coded bits the first scan can take: with Huffman codes every block of a
// sequential scan needs at least a DC code and an end of block, and every block of a progressive DC
// scan at least one bit. A header claiming more blocks than the rest of the file can carry belongs
// to a file that ends before its picture does, and is refused before the picture is allocated.
// Arithmetic coding can spend less than a bit on a block, so it has no such floor.
quint64 jpegLeastScanBits(const jpeg_decompress_struct &info);

// Each scan beyond the first is one more pass of the entropy decoder over the blocks it covers, so
// a file with many scans (progressive, or sequential with components apart) costs in proportion to
// its scans times its area. Its work in block visits may be a fixed number of passes over every
// block of the picture, which no encoder's progression comes near (libjpeg's default makes about
// six), or a small amount whatever the picture, so that a small file may have many scans.
quint64 jpegWorkBudget(const jpeg_decompress_struct &info);
inline constexpr int MaxJpegScans = 1000; // and never more scans than this

struct JpegScanCount
{
    int scans = 0;
    quint64 blocks = 0; // visited by all of them
};

// The scans of the picture whose first scan's entropy-coded data starts at `data` (the bytes after
// its header): its first scan, as libjpeg has read it, and every further SOS segment up to the
// picture's end marker, walked without decoding. It stops where the data ends or another picture
// starts, or when the count passes MaxJpegScans or the blocks `stopAbove`; libjpeg judges the rest.
JpegScanCount jpegCountScans(const jpeg_decompress_struct &info, Bytes data, quint64 stopAbove);

// The cause of a refusal by libjpeg's error_exit, from its message code: one table for both readers.
Cause jpegErrorCause(int code);

// Whether the warning libjpeg is giving (emit_message at level -1) means that the picture's data
// ran out: the end of the file (libjpeg would go on with grey) or, where entropy-coded data or the
// next scan should be, the start of another picture (a first picture cut short, more appended).
// Other warnings are damage libjpeg repairs as it goes, as every viewer on this library lets it.
bool jpegDataRanOut(j_common_ptr common);

} // namespace picunite::imagefiles
