#pragma once

// What the benchmarks share: noisy pictures (no value-dependent shortcut can flatter a kernel) and
// the process's resident memory.

#include <QImage>
#include <fstream>
#include <string>

namespace picunite::bench {

// Opaque (RGB32) unless `alpha` is given; `alpha` < 0 scatters every alpha value from 0 to 255.
inline QImage noisy(int width, int height, quint32 seed, int alpha = 255)
{
    QImage image(width, height, alpha == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    quint32 state = seed * 2654435761u + 1u;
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

// VmRSS of this process, in KiB.
inline double residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6));
    return 0;
}

} // namespace picunite::bench
