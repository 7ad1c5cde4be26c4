#pragma once

#include "imagefiles/core/picturememory.h"

#include <cstdlib>

namespace picunite::test {

// While one lives, a picture read on this thread that needs more than `bytes` gets no memory, as
// if it had run out, and the reader reports that. With a small budget, a reader that allocated a
// large claim's picture before refusing it from the file's size gives the lack of memory instead
// of its real cause: the order of its checks and its allocation shows.
class PictureBudget : public imagefiles::PictureMemory
{
public:
    explicit PictureBudget(qint64 bytes)
        : m_bytes(bytes)
    {
        imagefiles::setPictureMemory(this);
    }
    ~PictureBudget() override { imagefiles::setPictureMemory(nullptr); }
    PictureBudget(const PictureBudget &) = delete;
    PictureBudget &operator=(const PictureBudget &) = delete;

    imagefiles::PictureBuffer take(qint64, qint64, QImage::Format, std::size_t bytes) override
    {
        if (bytes > std::size_t(m_bytes))
            return {};
        void *data = std::malloc(bytes);
        return {static_cast<uchar *>(data), [](void *p) { std::free(p); }, data};
    }

private:
    qint64 m_bytes;
};

} // namespace picunite::test
