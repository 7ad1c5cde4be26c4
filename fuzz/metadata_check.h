#pragma once

#include "imagefiles/core/exif.h"
#include "imagefiles/core/metadata.h"

// What a reader's metadata must be, whatever the file: each block within its cap; and what an
// output would keep of it (metadataForOutput walks the EXIF block as the file gave it) no larger
// than what was read, its EXIF block the same size, upright.
namespace fuzzsupport {

inline picunite::imagefiles::Bytes bytesOf(const QByteArray &block)
{
    return {reinterpret_cast<const uchar *>(block.constData()), std::size_t(block.size())};
}

inline void checkMetadata(const picunite::imagefiles::Metadata &m, int width, int height)
{
    using namespace picunite::imagefiles;
    if (std::size_t(m.exif.size()) > MaxExifBytes || std::size_t(m.icc.size()) > MaxIccBytes
        || std::size_t(m.xmp.size()) > MaxXmpBytes)
        __builtin_trap();
    const Metadata kept = metadataForOutput(m, width, height);
    if (!kept.exif.isEmpty() && (kept.exif.size() != m.exif.size() || exifOrientation(bytesOf(kept.exif)) != 1))
        __builtin_trap();
    if (kept.icc.size() > m.icc.size() || kept.xmp != m.xmp)
        __builtin_trap();
}

inline bool sameMetadata(const picunite::imagefiles::Metadata &a, const picunite::imagefiles::Metadata &b)
{
    return a.exif == b.exif && a.icc == b.icc && a.xmp == b.xmp;
}

} // namespace fuzzsupport
