#include "imagefiles/tga/tgafile.h"

// TGA's row: no signature, so its suffix names it (formats.h, sniffFormat); read by tga.cpp.
namespace picunite::imagefiles::tga {

namespace {

constexpr FormatRow Rows[] = {
    {"tga", "TGA", "tga", nullptr, false, header, readTga, nullptr, nullptr, false, DecodedBy::Ours, "fuzz_tga"},
};

} // namespace

std::optional<PictureHeader> header(Bytes file)
{
    // 18 bytes: ID length, map type, image type, the map's first entry, length and entry size,
    // the origin, then width, height, bits per pixel and the descriptor.
    if (file.size() < 18)
        return std::nullopt;
    return PictureHeader{le16(&file[12]), le16(&file[14]), file[16]};
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::tga
