#include "imagefiles/bmp/bmpfile.h"

#include "imagefiles/bmp/bmpheader.h"
#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/core/causes.h"

// BMP's row: "BM", the headers read by bmpheader.cpp, every kind read by bmpread.cpp and the
// 24-bit writer.
namespace picunite::imagefiles::bmp {

namespace {

WriteResult write(const QImage &image, Sink &sink, const WriteOptions &) // no settings, no metadata
{
    if (!fitsBmp(image.width(), image.height()))
        return {causes::tooLargeForBmp()};
    if (!isStoredForm(image))
        return writeWithQt(image, sink, "bmp");
    return writeBmp24(image, sink) ? WriteResult{} : WriteResult{causes::writeFailed()};
}

constexpr FormatRow Rows[] = {
    {"bmp", "BMP", "bmp", matches, false, header, readBmp, rowsources::openBmp, write, false, DecodedBy::Ours,
        "fuzz_bmp"},
};

} // namespace

bool matches(Bytes head)
{
    return startsWith(head, "BM", 2);
}

std::optional<PictureHeader> header(Bytes file)
{
    const BmpParse parsed = parseBmpHeader(file);
    if (!parsed.header)
        return std::nullopt;
    return PictureHeader{parsed.header->width, parsed.header->height, parsed.header->bitCount};
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::bmp
