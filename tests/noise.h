#pragma once

// Noisy pixels shared by the tests and the benchmarks: every pixel differs from its neighbours and
// from its mirror images, so a flipped row, a swapped channel or an off-by-one offset shows, and no
// value-dependent shortcut can flatter a kernel.

#include <QImage>

namespace picunite::test {

// RGB32 when `alpha` is 255, else ARGB32 with that alpha; `alpha` < 0 scatters every alpha value.
inline QImage noisyImage(int width, int height, quint32 seed, int alpha = 255)
{
    QImage image(width, height, alpha == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    quint32 state = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            row[x] = alpha < 0 ? state : (quint32(alpha) << 24) | (state & 0x00FFFFFFu);
        }
    }
    return image;
}

} // namespace picunite::test
