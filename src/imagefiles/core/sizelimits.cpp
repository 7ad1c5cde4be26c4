/*
 * Checks a claimed picture size against a caller's limits and names the cause of a refusal.
 */
#include "imagefiles/core/sizelimits.h"

#include "imagefiles/core/causes.h"

namespace picunite::imagefiles {

bool fitsLimits(qint64 width, qint64 height, const SizeLimits &limits)
{
    // Sides come first: within WindowLimits the product is then at most 2^28, far from
    // overflowing.
    return width > 0 && height > 0 && width <= limits.maxSide && height <= limits.maxSide
        && width * height <= limits.maxArea;
}

Cause sizeRefusal(qint64 width, qint64 height, const SizeLimits &limits)
{
    if (width <= 0 || height <= 0)
        return causes::badHeader();
    if (!fitsLimits(width, height, limits))
        return causes::tooLarge(width, height, limits.maxSide);
    return {};
}

} // namespace picunite::imagefiles
