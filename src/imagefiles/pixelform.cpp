/*
 * Settles pictures into one of two 32-bit forms and allocates large picture buffers. toStoredForm
 * converts according to whether the format has an alpha channel, then scans the pixels to see if
 * the channel can be dropped. newImage wraps buffers of 4 MiB or more in a QImage whose cleanup
 * function frees them.
 */
#include "pixelform.h"

#include <cstdlib>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace picunite::imagefiles {

namespace {

bool everyPixelOpaque(const QImage &argb32)
{
    const int width = argb32.width(); // QImage::width() is a call: not in the pixel loop
    const int height = argb32.height();
    for (int y = 0; y < height; ++y) {
        const auto *row = reinterpret_cast<const quint32 *>(argb32.constScanLine(y));
        quint32 all = 0xFF000000u;
        for (int x = 0; x < width; ++x)
            all &= row[x];
        // An alpha below 255 clears at least one of the top eight bits for the whole row, so one
        // test a row is enough.
        if ((all & 0xFF000000u) != 0xFF000000u)
            return false;
    }
    return true;
}

constexpr std::size_t HugePage = std::size_t(2) << 20;

} // namespace

QImage newImage(int width, int height, QImage::Format format)
{
    if (width <= 0 || height <= 0)
        return {};
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    // Rows are rounded up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, hence 12 bytes.
    const qsizetype stride = ((qsizetype(width) * depth + 31) >> 5) << 2;
    const std::size_t bytes = std::size_t(stride) * std::size_t(height);
    if (bytes < 2 * HugePage)
        return QImage(width, height, format);
    // aligned_alloc wants a multiple of the alignment, so 5 MiB of pixels takes 6 MiB.
    void *buffer = std::aligned_alloc(HugePage, (bytes + HugePage - 1) / HugePage * HugePage);
    if (!buffer)
        return {};
#ifdef Q_OS_LINUX
    ::madvise(buffer, bytes, MADV_HUGEPAGE); // advice only: without it the pages are small
#endif
    return QImage(
        static_cast<uchar *>(buffer), width, height, stride, format, [](void *held) { std::free(held); }, buffer);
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
    if (everyPixelOpaque(image))
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

} // namespace picunite::imagefiles
