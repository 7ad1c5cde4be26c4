#include "imagefiles/avif/aviffile.h"

#include "imagefiles/iso/isobmff.h"

// AVIF's row: an ISO base media file whose brands name AVIF, read by libavif in the module.
namespace picunite::imagefiles::avif {

namespace {

constexpr FormatRow Rows[] = {
    {"avif", "AVIF", "avif", matches, false, nullptr, readAvif, nullptr, nullptr, true, DecodedBy::Library,
        "fuzz_avif"},
};

} // namespace

bool matches(Bytes head)
{
    return isobmff::brandOf(head) == isobmff::Brand::Avif;
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::avif
