#pragma once

#include <QImage>

#include <cstddef>

// Memory for a picture's pixels. Readers take it here rather than from the heap, so that a
// decoding process (sandbox/) decodes straight into the memory it shares with its parent and
// the pixels are never copied.
namespace picunite::imagefiles {

struct PictureBuffer
{
    uchar *data = nullptr;
    QImageCleanupFunction cleanup = nullptr; // frees `data`, given `info`
    void *info = nullptr;
};

class PictureMemory
{
public:
    virtual ~PictureMemory() = default;
    // `bytes`, at least width * 4 * height, for a picture of width x height in `format`; no data
    // when refused.
    virtual PictureBuffer take(qint64 width, qint64 height, QImage::Format format, std::size_t bytes) = 0;
};

// While set on a thread, the pictures read there take their memory from `memory`; null: the heap.
void setPictureMemory(PictureMemory *memory);
// What is set on this thread now (handed on to the module of modern formats, which has its own).
PictureMemory *currentPictureMemory();

// `bytes` for the pixels of a width x height picture, rows width * 4 bytes apart.
PictureBuffer pictureBuffer(qint64 width, qint64 height, QImage::Format format, std::size_t bytes);
// A picture of that size in `format` (RGB32 or ARGB32) in such memory; null when none was had.
QImage newPicture(int width, int height, QImage::Format format);

} // namespace picunite::imagefiles
