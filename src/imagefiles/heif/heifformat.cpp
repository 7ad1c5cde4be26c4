#include "imagefiles/heif/heiffile.h"

#include "imagefiles/iso/isobmff.h"

// HEIF's row: an ISO base media file whose brands name HEIF and not AVIF, read by libheif in the
// module.
namespace picunite::imagefiles::heif {

namespace {

constexpr FormatRow Rows[] = {
    {"heif", "HEIC/HEIF", "heic heif hif", matches, false, nullptr, readHeif, nullptr, nullptr, true,
        DecodedBy::Library, "fuzz_heif"},
};

} // namespace

bool matches(Bytes head)
{
    return isobmff::brandOf(head) == isobmff::Brand::Heif;
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::heif
