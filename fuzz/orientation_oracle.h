#pragma once

#include <QImage>

// The fuzz targets' own oracle of camera orientation, written apart from the readers' code.
namespace fuzzsupport {

// The EXIF orientations as they are defined, pixel by pixel: what the viewer sees at (x, y).
inline QImage oriented(const QImage &source, int orientation)
{
    const int w = source.width(), h = source.height();
    const bool turns = orientation >= 5 && orientation <= 8;
    QImage out(turns ? h : w, turns ? w : h, source.format());
    for (int y = 0; y < out.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y;
                sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y;
                sy = x;
                break;
            default:
                break;
            }
            row[x] = reinterpret_cast<const quint32 *>(source.constScanLine(sy))[sx];
        }
    }
    return out;
}

} // namespace fuzzsupport
