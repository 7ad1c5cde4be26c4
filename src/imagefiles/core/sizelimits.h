#pragma once

#include "imagefiles/core/causes.h"

#include <QString>
#include <QtGlobal>

namespace picunite::imagefiles {

// How large a picture a caller will hold whole, in 32 bits per pixel.
struct SizeLimits
{
    qint64 maxSide;
    qint64 maxArea;
};

// The window holds each picture whole: at most 16384 pixels a side and 16384 x 16384 in area (1 GiB).
inline constexpr SizeLimits WindowLimits{16384, qint64(16384) * 16384};

// Empty when a picture of `width` x `height` may be decoded under `limits`, else the refusal.
Cause sizeRefusal(qint64 width, qint64 height, const SizeLimits &limits);
bool fitsLimits(qint64 width, qint64 height, const SizeLimits &limits);

} // namespace picunite::imagefiles
