/*
 * Settles whether a picture needs its alpha channel: toStoredForm converts to a 32-bit format,
 * then lets everyPixelOpaque decide if the alpha can be dropped.
 */
#include "base/pixelform.h"

namespace picunite::imagefiles {

bool everyPixelOpaque(const QImage &argb32)
{
    const int width = argb32.width(); // QImage::width() is a call: not in the pixel loop
    const int height = argb32.height();
    for (int y = 0; y < height; ++y) {
        const auto *row = reinterpret_cast<const quint32 *>(argb32.constScanLine(y));
        // ANDing a whole row keeps the loop free of branches; one alpha of 0xFE clears a bit for
        // good, and the test follows per row.
        quint32 all = 0xFF000000u;
        for (int x = 0; x < width; ++x)
            all &= row[x];
        if ((all & 0xFF000000u) != 0xFF000000u)
            return false;
    }
    return true;
}

QImage toStoredForm(QImage image)
{
    if (image.isNull())
        return image;
    if (!image.hasAlphaChannel()) {
        if (image.format() != QImage::Format_RGB32)
            image.convertTo(QImage::Format_RGB32);
        return image;
    }
    if (image.format() != QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32);
    // Relabelling suffices, as each alpha byte is already the 0xFF that RGB32 expects.
    if (everyPixelOpaque(image))
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

} // namespace picunite::imagefiles
