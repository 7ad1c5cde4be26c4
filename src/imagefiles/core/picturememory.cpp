/*
 * Takes pixel memory from the source set on the calling thread, or from malloc when there is none,
 * and wraps it in a QImage that releases it through the buffer's own cleanup function.
 */
#include "imagefiles/core/picturememory.h"

#include <cstdlib>

namespace picunite::imagefiles {

namespace {

thread_local PictureMemory *current = nullptr;

void freeHeap(void *data)
{
    std::free(data);
}

} // namespace

void setPictureMemory(PictureMemory *memory)
{
    current = memory;
}

PictureMemory *currentPictureMemory()
{
    return current;
}

PictureBuffer pictureBuffer(qint64 width, qint64 height, QImage::Format format, std::size_t bytes)
{
    if (current)
        return current->take(width, height, format, bytes);
    void *data = std::malloc(bytes);
    return {static_cast<uchar *>(data), freeHeap, data};
}

QImage newPicture(int width, int height, QImage::Format format)
{
    if (width <= 0 || height <= 0)
        return {};
    // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion bytes, more than an int holds.
    const std::size_t row = std::size_t(width) * 4;
    const PictureBuffer buffer = pictureBuffer(width, height, format, row * std::size_t(height));
    if (!buffer.data)
        return {};
    QImage image(buffer.data, width, height, qsizetype(row), format, buffer.cleanup, buffer.info);
    // A null QImage has not taken over the memory, so it is released here.
    if (image.isNull() && buffer.cleanup)
        buffer.cleanup(buffer.info);
    return image;
}

} // namespace picunite::imagefiles
