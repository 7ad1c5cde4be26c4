#include "imagefiles/jpeg/jpegfile.h"
#include "imagefiles/jpeg/jpegwrite.h"

// JPEG's row: SOI and a marker, read and read by bands by libjpeg-turbo, written by libjpeg-turbo with the metadata it
// keeps.
namespace picunite::imagefiles::jpeg {

namespace {

constexpr FormatRow Rows[] = {
    {"jpeg", "JPEG", "jpg jpeg", matches, false, nullptr, readJpeg, rowsources::openJpeg, writeJpeg, false,
        DecodedBy::Library, "fuzz_jpeg"},
};

} // namespace

bool matches(Bytes head)
{
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::jpeg
