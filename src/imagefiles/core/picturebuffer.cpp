/*
 * Allocates pictures under a per-thread byte limit that PictureBudget objects set and put back,
 * innermost first.
 */
#include "core/picturebuffer.h"

namespace picunite::imagefiles {

namespace {

thread_local qint64 budget = -1; // bytes; negative: no budget

} // namespace

QImage newPicture(int width, int height, QImage::Format format)
{
    // Widened before multiplying: 40000 x 40000 x 4 would overflow an int.
    if (budget >= 0 && qint64(width) * height * 4 > budget)
        return {};
    return QImage(width, height, format);
}

PictureBudget::PictureBudget(qint64 bytes)
    : m_previous(budget)
{
    budget = bytes;
}

PictureBudget::~PictureBudget()
{
    budget = m_previous;
}

} // namespace picunite::imagefiles
