#include "imagefiles/gif/giffile.h"

// GIF's row: 87a and 89a, read by giflib.
namespace picunite::imagefiles::gif {

namespace {

constexpr FormatRow Rows[] = {
    {"gif", "GIF", "gif", matches, false, nullptr, readGif, nullptr, nullptr, false, DecodedBy::Library, "fuzz_gif"},
};

} // namespace

bool matches(Bytes head)
{
    return startsWith(head, "GIF87a", 6) || startsWith(head, "GIF89a", 6);
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::gif
