#include "imagefiles/core/exif.h"

#include <algorithm>

namespace picunite::imagefiles {

namespace {

// The TIFF structure of an EXIF block: its byte order, and bounded reads of its numbers.
struct ExifView
{
    Bytes tiff;
    bool little = false;

    quint16 u16(quint64 at) const { return little ? le16(&tiff[at]) : be16(&tiff[at]); }
    quint32 u32(quint64 at) const { return little ? le32(&tiff[at]) : be32(&tiff[at]); }

    // The block's header is a TIFF one ("II" or "MM", 42); false otherwise.
    bool open(Bytes block)
    {
        tiff = block;
        if (tiff.size() < 8)
            return false;
        little = tiff[0] == 'I' && tiff[1] == 'I';
        return (little || (tiff[0] == 'M' && tiff[1] == 'M')) && u16(2) == 42;
    }

    // Calls `visit(entryOffset, tag)` for each 12-byte entry of the directory at `directory`, in
    // order, until it returns false. False when the directory, or an entry it reaches, lies
    // outside the block.
    template <typename Visit>
    bool walk(quint64 directory, Visit visit) const
    {
        if (!has(tiff, directory, 2))
            return false;
        const quint64 entries = u16(directory);
        for (quint64 i = 0; i < entries; ++i) {
            const quint64 entry = directory + 2 + 12 * i;
            if (!has(tiff, entry, 12))
                return false;
            if (!visit(entry, u16(entry)))
                return true;
        }
        return true;
    }
};

constexpr quint16 OrientationTag = 0x0112;
constexpr quint16 ExifDirectoryTag = 0x8769;
constexpr quint16 PixelXDimensionTag = 0xA002;
constexpr quint16 PixelYDimensionTag = 0xA003;
constexpr quint16 ShortType = 3;
constexpr quint16 LongType = 4;

void put16(uchar *p, bool little, quint16 v)
{
    little ? qToLittleEndian(v, p) : qToBigEndian(v, p);
}

void put32(uchar *p, bool little, quint32 v)
{
    little ? qToLittleEndian(v, p) : qToBigEndian(v, p);
}

// An entry's one value, replaced in place: a SHORT where it fits and the entry was one, else a
// LONG (the entry's type and count rewritten, the value within the entry itself).
void setWhole(uchar *entry, bool little, quint32 value)
{
    const quint16 type = little ? le16(entry + 2) : be16(entry + 2);
    if (type == ShortType && value <= 0xFFFF) {
        put32(entry + 4, little, 1);
        put16(entry + 8, little, quint16(value));
        put16(entry + 10, little, 0);
        return;
    }
    put16(entry + 2, little, LongType);
    put32(entry + 4, little, 1);
    put32(entry + 8, little, value);
}

} // namespace

int exifOrientation(Bytes tiff)
{
    ExifView view;
    if (!view.open(tiff))
        return 1;
    int orientation = 1;
    view.walk(view.u32(4), [&](quint64 entry, quint16 tag) {
        if (tag != OrientationTag)
            return true;
        // The value sits in the entry itself; like Qt, read its first 16 bits whatever the
        // declared type, so both readers agree on odd files.
        const int value = view.u16(entry + 8);
        orientation = value >= 1 && value <= 8 ? value : 1;
        return false;
    });
    return orientation;
}

QByteArray exifForOutput(Bytes tiff, int width, int height)
{
    QByteArray copy(reinterpret_cast<const char *>(tiff.data()), qsizetype(tiff.size()));
    ExifView view;
    if (!view.open(Bytes(reinterpret_cast<const uchar *>(copy.constData()), std::size_t(copy.size()))))
        return {};
    auto *bytes = reinterpret_cast<uchar *>(copy.data());
    quint64 exifDirectory = 0;
    const bool firstWithin = view.walk(view.u32(4), [&](quint64 entry, quint16 tag) {
        if (tag == OrientationTag)
            setWhole(bytes + entry, view.little, 1);
        else if (tag == ExifDirectoryTag)
            exifDirectory = view.u32(entry + 8);
        return true;
    });
    if (!firstWithin)
        return {};
    if (exifDirectory == 0)
        return copy;
    const bool exifWithin = view.walk(exifDirectory, [&](quint64 entry, quint16 tag) {
        if (tag == PixelXDimensionTag)
            setWhole(bytes + entry, view.little, quint32(width));
        else if (tag == PixelYDimensionTag)
            setWhole(bytes + entry, view.little, quint32(height));
        return true;
    });
    return exifWithin ? copy : QByteArray();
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
