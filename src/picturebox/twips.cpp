/*
 * Rounds twips to whole pixels, saturating at the int limits.
 */
#include "picturebox/twips.h"

#include <cmath>
#include <limits>

namespace picunite {

int twipsToPixels(double twips)
{
    // Floor takes -8 twips to pixel -1; truncation would give 0.
    const double pixels = std::floor((twips + 7.0) / TwipsPerPixel);
    // NaN would slip past both range checks into an undefined cast.
    if (std::isnan(pixels))
        return 0;
    if (pixels >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (pixels <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(pixels);
}

} // namespace picunite
