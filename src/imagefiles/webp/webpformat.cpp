#include "imagefiles/webp/webpfile.h"
#include "imagefiles/webp/webpwrite.h"

#include <cstring>

// WebP's row: a RIFF file of form WEBP, read by libwebp, written by libwebp with the metadata it keeps.
namespace picunite::imagefiles::webp {

namespace {

constexpr FormatRow Rows[] = {
    {"webp", "WebP", "webp", matches, false, nullptr, readWebp, rowsources::openWebp, writeWebp, false,
        DecodedBy::Library, "fuzz_webp"},
};

} // namespace

bool matches(Bytes head)
{
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(&head[8], "WEBP", 4) == 0;
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::webp
