#pragma once

#include <QByteArray>

#include <cstddef>

// What a photo carries besides its pixels, kept from a background into the outputs that can hold
// it (JPEG, PNG, WebP, TIFF) unless the user strips it: the camera's EXIF block, the ICC colour
// profile and the XMP packet, each as the raw bytes the file stored (EXIF from its "II"/"MM" TIFF
// header on, without JPEG's "Exif\0\0" prefix; XMP as the XML packet).
namespace picunite::imagefiles {

struct Metadata
{
    QByteArray exif;
    QByteArray icc;
    QByteArray xmp;

    bool isEmpty() const { return exif.isEmpty() && icc.isEmpty() && xmp.isEmpty(); }
};

// Larger blocks are dropped, never a failure: no real camera or profile comes near these, and a
// decoding process cannot make the program hold more than their sum.
inline constexpr std::size_t MaxExifBytes = 1 << 20;
inline constexpr std::size_t MaxIccBytes = 4 << 20;
inline constexpr std::size_t MaxXmpBytes = 1 << 20;

// Whether a block read from a file is kept: within its cap. The readers keep what passes, whole.
bool withinCap(const QByteArray &block, std::size_t cap);

// What an output of `width` x `height` pixels, upright, writes of `metadata`: the EXIF block with
// its orientation set to 1 and its pixel dimensions set to the sides (exifForOutput), an ICC
// profile whose header holds the 'acsp' signature and a size within its bytes (cut to that
// size), the XMP packet as it is; each within its cap. A block that fails is dropped alone.
Metadata metadataForOutput(const Metadata &metadata, int width, int height);

} // namespace picunite::imagefiles
