#include "imagefiles/tiff/tifffile.h"

// TIFF's row: TIFF and BigTIFF in either byte order, read and read by bands through libtiff,
// written by Qt.
namespace picunite::imagefiles::tiff {

namespace {

WriteResult write(const QImage &image, Sink &sink)
{
    return writeWithQt(image, sink, "tiff");
}

constexpr FormatRow Rows[] = {
    {"tiff", "TIFF", "tif tiff", matches, false, nullptr, readTiff, rowsources::openTiff, write, false,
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
