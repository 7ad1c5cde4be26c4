#pragma once

#include <QImage>

namespace picunite::imagefiles {

// The picture a reader decodes into, allocated in this one place so that the order of a reader's
// checks and its allocation can be seen from outside: a file refused from its header must be
// refused before this is called. Null when the allocation fails or a budget forbids it.
QImage newPicture(int width, int height, QImage::Format format);

// While one lives, newPicture on the same thread refuses any picture larger than `bytes`, as if
// memory had run out. For tests: with a small budget, a reader that allocated before it refused a
// huge claim reports the lack of memory instead of its real cause.
class PictureBudget
{
public:
    explicit PictureBudget(qint64 bytes);
    ~PictureBudget();
    PictureBudget(const PictureBudget &) = delete;
    PictureBudget &operator=(const PictureBudget &) = delete;

private:
    qint64 m_previous;
};

} // namespace picunite::imagefiles
