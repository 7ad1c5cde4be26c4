/*
 * Reduces the metadata taken from a picture to what an output may carry. Each block is judged by
 * itself and left empty if it fails: EXIF is rewritten by exifForOutput, ICC is checked and cut,
 * XMP is only measured.
 */
#include "imagefiles/core/metadata.h"

#include "base/bytes.h"
#include "imagefiles/core/exif.h"

namespace picunite::imagefiles {

namespace {

Bytes bytesOf(const QByteArray &block)
{
    return Bytes(reinterpret_cast<const uchar *>(block.constData()), std::size_t(block.size()));
}

// An ICC profile's header: its size (bytes 0-3, big-endian) and the signature 'acsp' at 36.
QByteArray checkedProfile(const QByteArray &icc)
{
    const Bytes bytes = bytesOf(icc);
    // The length is tested first, so that the reads at 36 and at 0 stay within the block.
    if (bytes.size() < 132 || std::memcmp(bytes.data() + 36, "acsp", 4) != 0)
        return {};
    const quint32 declared = be32(bytes.data());
    if (declared < 132 || declared > bytes.size())
        return {};
    // Bytes past the declared size go: 600 bytes declaring 560 are cut to 560, while 600 declaring
    // 700 were refused above.
    return icc.left(qsizetype(declared));
}

} // namespace

bool withinCap(const QByteArray &block, std::size_t cap)
{
    return std::size_t(block.size()) <= cap;
}

Metadata metadataForOutput(const Metadata &metadata, int width, int height)
{
    Metadata kept;
    if (!metadata.exif.isEmpty() && withinCap(metadata.exif, MaxExifBytes))
        kept.exif = exifForOutput(bytesOf(metadata.exif), width, height);
    if (!metadata.icc.isEmpty() && withinCap(metadata.icc, MaxIccBytes))
        kept.icc = checkedProfile(metadata.icc);
    if (withinCap(metadata.xmp, MaxXmpBytes))
        kept.xmp = metadata.xmp;
    return kept;
}

} // namespace picunite::imagefiles
