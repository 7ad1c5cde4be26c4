#include "imagefiles/jxl/jxlfile.h"

#include <cstring>

// JPEG XL's row: a bare codestream or its container, read by libjxl in the module.
namespace picunite::imagefiles::jxl {

namespace {

constexpr FormatRow Rows[] = {
    {"jxl", "JPEG XL", "jxl", matches, false, nullptr, readJxl, nullptr, nullptr, true, DecodedBy::Library, "fuzz_jxl"},
};

} // namespace

bool matches(Bytes head)
{
    static const uchar box[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return (head.size() >= 2 && head[0] == 0xFF && head[1] == 0x0A)
        || (head.size() >= 12 && std::memcmp(head.data(), box, 12) == 0);
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::jxl
