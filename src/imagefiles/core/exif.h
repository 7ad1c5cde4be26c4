#pragma once

#include "base/bytes.h"

#include <QByteArray>
#include <QImage>

// Camera orientation as EXIF records it (tag 0x0112 of the first image directory), applied the way
// Qt's image reader applies it when asked to transform automatically. The one place every reader
// takes it from: JPEG (APP1), WebP (the EXIF chunk), HEIF and AVIF (the Exif item, through
// exifItemTiff) give their block to exifOrientation; TIFF's own Orientation tag (as libtiff reads
// it) holds the same values. orientImage then turns the decoded picture for all of them.
namespace picunite::imagefiles {

// `tiff` is the EXIF block after its "Exif\0\0" prefix: a TIFF header ("II*\0" or "MM\0*"), then
// the directories. Gives 1..8; 1 (as stored) when the tag is absent, out of range, or anything it
// relies on lies outside the block.
int exifOrientation(Bytes tiff);

// The block for a picture written upright at `width` x `height`: a copy of `tiff` with the
// orientation set to 1 and the Exif directory's PixelXDimension and PixelYDimension (0xA002,
// 0xA003) set to the sides, each where the block has it (values in place: a SHORT that cannot hold
// a side becomes a LONG). Empty when the block is no TIFF structure, or when its first or Exif
// directory does not lie within it: such a block is dropped rather than copied.
QByteArray exifForOutput(Bytes tiff, int width, int height);

// The TIFF block inside an Exif item of a HEIF or AVIF file, which starts with the offset from its
// fifth byte to the TIFF header; some writers put the JPEG "Exif\0\0" prefix there instead, or
// nothing. A WebP EXIF chunk, the TIFF block itself or after that prefix, is taken the same way.
// Empty when no TIFF header is found within the item.
Bytes exifItemTiff(Bytes item);

// The picture as it is to be seen under `orientation`: 2 mirrors left to right, 3 turns half
// round, 4 mirrors top to bottom, 5 transposes, 6 turns a quarter clockwise, 7 transverses, 8
// turns a quarter anticlockwise (5 to 8 swap width and height). Any other value returns `image`.
// 1 to 4 work in place; a null result means the turned copy could not be allocated. 32-bit pixels.
QImage orientImage(QImage image, int orientation);

// The same, row by row as a reader decodes them top down, straight into the picture as it is seen,
// so that no second full-size picture is needed (orientImage is made of these).
//
// Orientations 5 to 8 swap width and height.
bool orientationTurns(int orientation);
// For 1 to 4: source row `y` of `height` is the seen picture's row orientedRow(); for 2 and 3 it is
// then mirrored in place (mirrorRow on its `width` 32-bit pixels).
int orientedRow(int orientation, int y, int height);
bool orientationMirrors(int orientation);
void mirrorRow(uchar *row, int width);
// For 5 to 8: source rows first .. first + count - 1 of a `width` x `height` picture, `stride`
// bytes apart from `rows`, into `picture` (`height` x `width`), whose columns they become. A band of
// a few dozen rows at a time keeps those columns in the cache.
void placeTurnedRows(
    QImage &picture, const uchar *rows, qsizetype stride, int first, int count, int width, int height, int orientation);

} // namespace picunite::imagefiles
