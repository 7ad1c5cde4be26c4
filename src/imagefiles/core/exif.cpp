/*
 * Finds the orientation in Exif data and applies it to pixels of four bytes each. exifItemTiff
 * locates the TIFF block inside an Exif item, and exifOrientation reads a value from 1 to 8 out of
 * such a block. Orientations 1 to 4 keep the sides and need only mirrored rows, reversed row order
 * or both; 5 to 8 swap the sides and go through placeTurnedRows. orientImage does this for a whole
 * image, while the smaller functions let a caller do it row by row or band by band.
 */
#include "core/exif.h"

#include <algorithm>

namespace picunite::imagefiles {

// Whatever is missing, malformed or out of range gives 1, which leaves the picture as stored.
int exifOrientation(Bytes tiff)
{
    // The two readers below do not check bounds; these eight bytes cover the byte order, the 42
    // and the directory offset.
    if (tiff.size() < 8)
        return 1;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 1;
    const auto u16 = [&](quint64 at) { return little ? le16(&tiff[at]) : be16(&tiff[at]); };
    const auto u32 = [&](quint64 at) { return little ? le32(&tiff[at]) : be32(&tiff[at]); };
    if (u16(2) != 42)
        return 1;
    const quint64 directory = u32(4);
    if (!has(tiff, directory, 2))
        return 1;
    const quint64 entries = u16(directory);
    for (quint64 i = 0; i < entries; ++i) {
        // Entries of 12 bytes follow a 2-byte count: with the directory at 8, entry 1 is at 8 + 2
        // + 12 = 22. The sum is 64-bit, so a large offset cannot wrap before has() tests it.
        const quint64 entry = directory + 2 + 12 * i;
        if (!has(tiff, entry, 12))
            return 1;
        // 0x0112 is TIFF's orientation tag.
        if (u16(entry) != 0x0112)
            continue;
        // The value sits in the entry itself; like Qt, read its first 16 bits whatever the
        // declared type, so both readers agree on odd files.
        const int value = u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

bool orientationTurns(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

// Orientation 3, a half turn, needs this as well as the reversed row order from orientedRow; 4
// needs the row order alone.
bool orientationMirrors(int orientation)
{
    return orientation == 2 || orientation == 3;
}

int orientedRow(int orientation, int y, int height)
{
    return orientation == 3 || orientation == 4 ? height - 1 - y : y;
}

void mirrorRow(uchar *row, int width)
{
    auto *pixels = reinterpret_cast<quint32 *>(row);
    std::reverse(pixels, pixels + width);
}

// Turns source rows `first` to `first + count - 1` into columns of `picture`, which must already
// be `height` wide and `width` high. `width` and `height` are those of the source. Each band fills
// its own columns, so bands may come in any order.
void placeTurnedRows(
    QImage &picture, const uchar *rows, qsizetype stride, int first, int count, int width, int height, int orientation)
{
    const bool lastColumnFirst = orientation == 7 || orientation == 8; // picture row = width - 1 - x
    const bool lastRowFirst = orientation == 6 || orientation == 7; // picture column = height - 1 - y
    const qsizetype sourceStride = stride / 4;
    const auto *source = reinterpret_cast<const quint32 *>(rows);
    uchar *const bits = picture.bits();
    const qsizetype pictureStride = picture.bytesPerLine();
    for (int x = 0; x < width; ++x) {
        auto *to = reinterpret_cast<quint32 *>(bits + qsizetype(lastColumnFirst ? width - 1 - x : x) * pictureStride);
        if (lastRowFirst) {
            // Columns run leftwards from here: with height 100, source row 32 becomes column 100 -
            // 1 - 32 = 67, and row 33 column 66.
            quint32 *at = to + (height - 1 - first);
            for (int i = 0; i < count; ++i)
                *(at - i) = source[i * sourceStride + x];
        } else {
            quint32 *at = to + first;
            for (int i = 0; i < count; ++i)
                at[i] = source[i * sourceStride + x];
        }
    }
}

QImage orientImage(QImage image, int orientation)
{
    const int width = image.width();
    const int height = image.height();
    if (orientationTurns(orientation)) {
        QImage result(height, width, image.format());
        if (result.isNull())
            return result;
        // A band of rows at a time, so that the columns it becomes stay in the cache.
        constexpr int Band = 32;
        for (int first = 0; first < height; first += Band)
            placeTurnedRows(result, image.constScanLine(first), image.bytesPerLine(), first,
                std::min(Band, height - first), width, height, orientation);
        return result;
    }
    if (orientationMirrors(orientation))
        for (int y = 0; y < height; ++y)
            mirrorRow(image.scanLine(y), width);
    if (orientation == 3 || orientation == 4) {
        const qsizetype bytes = qsizetype(width) * 4;
        // Stops when the two meet, so the middle row of an odd height stays in place.
        for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(image.scanLine(top), image.scanLine(top) + bytes, image.scanLine(bottom));
    }
    return image;
}

// Accepts a bare TIFF block, one behind an "Exif" prefix, or one behind a 4-byte big-endian
// offset. The result is a view into the input, empty when nothing fits.
Bytes exifItemTiff(Bytes exif)
{
    auto isTiff = [](Bytes data) { return startsWith(data, "II*\0", 4) || startsWith(data, "MM\0*", 4); };
    if (isTiff(exif))
        return exif;
    if (startsWith(exif, "Exif\0\0", 6))
        return exif.subspan(6);
    if (exif.size() >= 4) {
        // The offset counts from the end of its own field: a value of 6 puts the TIFF block at
        // byte 10. Adding in 64 bits keeps a huge value from wrapping.
        const quint64 offset = 4 + quint64(be32(exif.data()));
        if (offset < exif.size()) {
            Bytes tiff = exif.subspan(offset);
            if (startsWith(tiff, "Exif\0\0", 6))
                tiff = tiff.subspan(6);
            if (isTiff(tiff))
                return tiff;
        }
    }
    return {};
}

} // namespace picunite::imagefiles
