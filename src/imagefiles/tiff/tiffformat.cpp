#include "imagefiles/tiff/tifffile.h"
#include "imagefiles/tiff/tiffwrite.h"

// TIFF's row: TIFF and BigTIFF in either byte order, read and read by bands through libtiff,
// written by libtiff with the metadata it keeps.
namespace picunite::imagefiles::tiff {

namespace {

constexpr FormatRow Rows[] = {
    {"tiff", "TIFF", "tif tiff", matches, false, nullptr, readTiff, rowsources::openTiff, writeTiff, false,
        DecodedBy::Library, "fuzz_tiff"},
};

} // namespace

bool matches(Bytes head)
{
    return startsWith(head, "II*\0", 4) || startsWith(head, "MM\0*", 4) // TIFF
        || startsWith(head, "II+\0", 4) || startsWith(head, "MM\0+", 4); // BigTIFF
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::tiff
