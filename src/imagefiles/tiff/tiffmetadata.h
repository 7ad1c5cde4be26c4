#pragma once

#include "imagefiles/core/metadata.h"
#include "imagefiles/rows/rowsource.h"

#include <QByteArray>

#include <utility>
#include <vector>

// A TIFF's ICC profile (tag 34675) and XMP packet (tag 700) of its first directory, through
// libtiff. Its EXIF (the Exif sub-directory of tag 34665, whose values lie anywhere in the file)
// is not taken: it would have to be rebuilt as a block of its own.
//
// Written, an EXIF block becomes the TIFF's own: its first directory's text tags (Make, Model,
// DateTime...) go into the output's first directory, and its Exif directory is copied whole after
// the picture, each entry's values moved along with it, and pointed at by tag 34665.
namespace picunite::imagefiles::tiff {

// Each within its cap, else dropped; empty where libtiff cannot read the directory.
Metadata tiffMetadata(RowInput &input);

// One entry of an Exif directory with its values, as the block stored them (its byte order).
struct ExifEntry
{
    quint16 tag = 0;
    quint16 type = 0;
    quint32 count = 0;
    QByteArray values; // count values of the type's size
};

struct TiffExif
{
    bool little = false; // the block's byte order, which the whole output takes
    std::vector<std::pair<quint16, QByteArray>> texts; // first directory's ASCII tags, NUL-ended
    std::vector<ExifEntry> entries; // the Exif directory, by ascending tag

    bool isEmpty() const { return texts.empty() && entries.empty(); }
};

// The parts of `block` (an EXIF block from its TIFF header) a TIFF output carries. Entries whose
// type is not a plain TIFF one, or whose values are not within the block, are left out, as are
// the pointers to further directories (Interoperability) that would point into the old block and
// the tags that describe the original's compression (ComponentsConfiguration,
// CompressedBitsPerPixel). The pixel dimensions become LONGs, the type libtiff reads them as.
// Empty when the block is no TIFF structure, when a directory it has lies outside it, or when a
// directory's values together are larger than the block.
TiffExif tiffExif(const QByteArray &block);

// Appends `entries` as a directory to `file`, a classic TIFF in that byte order written with a
// placeholder tag 34665 in its first directory, and points that tag at it. False when the file
// has no such tag or would pass the 4 GiB a classic TIFF can address.
bool appendExifDirectory(std::vector<uchar> &file, const TiffExif &exif);

} // namespace picunite::imagefiles::tiff
