#include "imagefiles/jpeg/jpegfile.h"

// JPEG's row: SOI and a marker, read and read by bands by libjpeg-turbo, written by Qt.
namespace picunite::imagefiles::jpeg {

namespace {

WriteResult write(const QImage &image, Sink &sink)
{
    return writeWithQt(image, sink, "jpeg");
}

constexpr FormatRow Rows[] = {
    {"jpeg", "JPEG", "jpg jpeg", matches, false, nullptr, readJpeg, rowsources::openJpeg, write, false,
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
