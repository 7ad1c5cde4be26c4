/*
 * Moves EXIF, XMP and ICC blocks between libjpeg's markers and a Metadata, whose EXIF and XMP are
 * held without their marker prefixes: reading strips a prefix, writing puts it back. On reading,
 * markers have to be asked for before the header is parsed, as libjpeg otherwise discards them. On
 * writing, the blocks go in between jpeg_start_compress and the first scanline, the only stretch
 * where libjpeg accepts extra markers.
 */
#include "imagefiles/jpeg/jpegmetadata.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>

namespace picunite::imagefiles {

namespace {

constexpr char ExifPrefix[] = "Exif\0"; // with the terminating NUL: "Exif\0\0", 6 bytes
constexpr std::size_t ExifPrefixBytes = 6;
constexpr char XmpPrefix[] = "http://ns.adobe.com/xap/1.0/"; // and its NUL: 29 bytes
constexpr std::size_t XmpPrefixBytes = sizeof XmpPrefix;
constexpr std::size_t MarkerBytes = 65533; // a segment's payload: 65535 less its length field

bool startsWith(const jpeg_saved_marker_ptr marker, const char *prefix, std::size_t bytes)
{
    // The length is tested first, so that memcmp never reads past a marker shorter than the
    // prefix.
    return marker->data_length >= bytes && std::memcmp(marker->data, prefix, bytes) == 0;
}

QByteArray after(const jpeg_saved_marker_ptr marker, std::size_t prefix)
{
    // Called only once startsWith has matched, or the unsigned subtraction would wrap. The bytes
    // are copied, since the marker's memory goes with the decompressor.
    return QByteArray(reinterpret_cast<const char *>(marker->data) + prefix, qsizetype(marker->data_length - prefix));
}

} // namespace

void saveMetadataMarkers(j_decompress_ptr info)
{
    jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
    // jpeg_read_icc_profile works from these saved APP2 markers.
    jpeg_save_markers(info, JPEG_APP0 + 2, 0xFFFF);
}

Metadata jpegMetadata(j_decompress_ptr info)
{
    Metadata metadata;
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1)
            continue;
        // A marker holding the prefix alone leaves the field empty, so a later one can still fill
        // it.
        if (metadata.exif.isEmpty() && startsWith(marker, ExifPrefix, ExifPrefixBytes))
            metadata.exif = after(marker, ExifPrefixBytes);
        else if (metadata.xmp.isEmpty() && startsWith(marker, XmpPrefix, XmpPrefixBytes))
            metadata.xmp = after(marker, XmpPrefixBytes);
    }
    // libjpeg allocates the joined profile with malloc and leaves it to the caller, so it is freed
    // below even when over the cap.
    JOCTET *icc = nullptr;
    unsigned int iccBytes = 0;
    // Its warnings on a broken profile are trace messages (level -1 with JWRN_BOGUS_ICC), which
    // the readers' message handlers pass over.
    if (jpeg_read_icc_profile(info, &icc, &iccBytes) && icc) {
        if (iccBytes <= MaxIccBytes)
            metadata.icc = QByteArray(reinterpret_cast<const char *>(icc), qsizetype(iccBytes));
        std::free(icc);
    }
    if (!withinCap(metadata.exif, MaxExifBytes))
        metadata.exif.clear();
    if (!withinCap(metadata.xmp, MaxXmpBytes))
        metadata.xmp.clear();
    return metadata;
}

void writeJpegMetadata(j_compress_ptr info, const Metadata &metadata)
{
    const auto write = [&](const char *prefix, std::size_t prefixBytes, const QByteArray &block) {
        // With the prefix counted, EXIF may take 65533 - 6 = 65527 bytes and XMP 65533 - 29 =
        // 65504.
        if (block.isEmpty() || std::size_t(block.size()) > MarkerBytes - prefixBytes)
            return;
        QByteArray marker(prefix, qsizetype(prefixBytes));
        marker += block;
        jpeg_write_marker(
            info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(marker.constData()), unsigned(marker.size()));
    };
    write(ExifPrefix, ExifPrefixBytes, metadata.exif);
    write(XmpPrefix, XmpPrefixBytes, metadata.xmp);
    // 255 chunks of 65519 bytes at most, as libjpeg-turbo splits them.
    if (!metadata.icc.isEmpty() && quint64(metadata.icc.size()) <= 255ull * 65519)
        jpeg_write_icc_profile(
            info, reinterpret_cast<const JOCTET *>(metadata.icc.constData()), unsigned(metadata.icc.size()));
}

} // namespace picunite::imagefiles
