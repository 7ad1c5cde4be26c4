#include "core/exif.h"

#include <algorithm>

namespace picunite::imagefiles {

int exifOrientation(Bytes tiff)
{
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
        const quint64 entry = directory + 2 + 12 * i;
        if (!has(tiff, entry, 12))
            return 1;
        if (u16(entry) != 0x0112)
            continue;
        // The value sits in the entry itself; like Qt, read its first 16 bits whatever the
        // declared type, so both readers agree on odd files.
        const int value = u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

namespace {

void mirrorRows(QImage &image)
{
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        std::reverse(row, row + width);
    }
}

void flipRows(QImage &image)
{
    const int height = image.height();
    const qsizetype bytes = qsizetype(image.width()) * 4;
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(image.scanLine(top), image.scanLine(top) + bytes, image.scanLine(bottom));
}

// Orientations 5 to 8: the result's pixel (x, y) comes from the source's column y (or its mirror)
// and row x (or its mirror). Walked in tiles so that both sides stay in the cache.
QImage turned(const QImage &source, int orientation)
{
    const int width = source.width();
    const int height = source.height();
    QImage result(height, width, source.format());
    if (result.isNull())
        return result;
    const bool mirrorColumn = orientation == 7 || orientation == 8; // source x = width - 1 - y
    const bool mirrorRow = orientation == 6 || orientation == 7; // source y = height - 1 - x
    const auto *from = reinterpret_cast<const quint32 *>(source.constBits());
    const qsizetype fromStride = source.bytesPerLine() / 4;
    constexpr int Tile = 64;
    for (int y0 = 0; y0 < width; y0 += Tile) {
        const int y1 = std::min(width, y0 + Tile);
        for (int x0 = 0; x0 < height; x0 += Tile) {
            const int x1 = std::min(height, x0 + Tile);
            for (int y = y0; y < y1; ++y) {
                auto *to = reinterpret_cast<quint32 *>(result.scanLine(y));
                const int sourceX = mirrorColumn ? width - 1 - y : y;
                for (int x = x0; x < x1; ++x) {
                    const int sourceY = mirrorRow ? height - 1 - x : x;
                    to[x] = from[qsizetype(sourceY) * fromStride + sourceX];
                }
            }
        }
    }
    return result;
}

} // namespace

QImage orientImage(QImage image, int orientation)
{
    switch (orientation) {
    case 2:
        mirrorRows(image);
        return image;
    case 3:
        mirrorRows(image);
        flipRows(image);
        return image;
    case 4:
        flipRows(image);
        return image;
    case 5:
    case 6:
    case 7:
    case 8:
        return turned(image, orientation);
    default:
        return image;
    }
}

Bytes exifItemTiff(Bytes exif)
{
    auto isTiff = [](Bytes data) { return startsWith(data, "II*\0", 4) || startsWith(data, "MM\0*", 4); };
    if (isTiff(exif))
        return exif;
    if (startsWith(exif, "Exif\0\0", 6))
        return exif.subspan(6);
    if (exif.size() >= 4) {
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
