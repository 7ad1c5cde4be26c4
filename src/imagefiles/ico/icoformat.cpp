#include "imagefiles/ico/icofile.h"

#include "imagefiles/png/pngfile.h"

#include <algorithm>
#include <cstdlib>

// ICO's and CUR's rows: a directory of images, read by ico.cpp.
namespace picunite::imagefiles::ico {

namespace {

// ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), at least one image.
bool isIconOrCursor(Bytes head, uchar type)
{
    return head.size() >= 6 && head[0] == 0 && head[1] == 0 && head[2] == type && head[3] == 0 && le16(&head[4]) > 0;
}

bool matchesCursor(Bytes head)
{
    return isIconOrCursor(head, 2);
}

// An icon's six bytes of directory are mostly zeros, which a TGA header can hold: weak signatures.
constexpr FormatRow Rows[] = {
    {"ico", "ICO/CUR", "ico", matches, true, header, readIco, nullptr, nullptr, false, DecodedBy::Ours, "fuzz_ico"},
    {"cur", "ICO/CUR", "cur", matchesCursor, true, header, readIco, nullptr, nullptr, false, DecodedBy::Ours,
        "fuzz_ico"},
};

} // namespace

bool matches(Bytes head)
{
    return isIconOrCursor(head, 1);
}

// The largest size the images' own headers claim, as readIco chooses: a PNG's IHDR, a DIB's
// BITMAPINFOHEADER (whose height counts the AND mask's rows too). Each header is read where the
// directory places the image, within the file's real length whatever byte count the entry gives.
std::optional<PictureHeader> header(Bytes file)
{
    if (file.size() < 6)
        return std::nullopt;
    const std::size_t count = std::min<std::size_t>(le16(&file[4]), (file.size() - 6) / 16);
    std::optional<PictureHeader> largest;
    for (std::size_t i = 0; i < count; ++i) {
        const quint64 offset = le32(&file[6 + i * 16 + 12]);
        if (offset >= file.size())
            continue;
        const Bytes image = file.subspan(std::size_t(offset));
        std::optional<PictureHeader> own;
        if (png::matches(image))
            own = png::header(image);
        else if (image.size() >= 16 && le32(&image[0]) >= 16)
            own = PictureHeader{les32(&image[4]), std::abs(qint64(les32(&image[8]))) / 2, le16(&image[14])};
        if (!own || own->width <= 0 || own->height <= 0)
            continue;
        // Capped far beyond any limit, so that the area stays in range.
        own->width = std::min<qint64>(own->width, qint64(1) << 30);
        own->height = std::min<qint64>(own->height, qint64(1) << 30);
        if ((!largest || own->width * own->height > largest->width * largest->height))
            largest = own;
    }
    return largest;
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::ico
