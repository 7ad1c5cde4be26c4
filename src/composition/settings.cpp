/*
 * Converts box sizes and slider positions to integers, giving an empty optional for a value out of
 * range instead of wrapping it.
 */
#include "composition/settings.h"

#include "picturebox/picturebox.h"

#include <cmath>
#include <limits>

namespace picunite {

std::optional<qint32> roundToInt32(float value)
{
    // NaN fails both comparisons below and would otherwise reach the cast, which is undefined for
    // it.
    if (std::isnan(value))
        return std::nullopt;
    // nearbyint rounds to nearest-even in the default floating-point environment.
    const double rounded = std::nearbyint(double(value));
    // Double holds both limits exactly; float would round 2147483647 up to 2147483648.
    if (rounded < double(std::numeric_limits<qint32>::min()) || rounded > double(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return qint32(rounded);
}

std::optional<qint16> narrowToInt16(qint32 value)
{
    if (value < std::numeric_limits<qint16>::min() || value > std::numeric_limits<qint16>::max())
        return std::nullopt;
    return qint16(value);
}

SliderMaxima loadInitialisation(CompositionSettings &settings, const PictureBox &Picture1)
{
    SliderMaxima maxima{roundToInt32(Picture1.Width()), roundToInt32(Picture1.Height())};
    settings.UniteMode = 1;
    return maxima;
}

void optionClick(CompositionSettings &settings, qint16 mode, bool selected)
{
    if (selected)
        settings.UniteMode = mode;
}

void sliderScroll(qint16 &setting, qint32 position)
{
    // Position 40000 exceeds 32767, so the setting keeps its old value.
    if (const auto narrowed = narrowToInt16(position))
        setting = *narrowed;
}

} // namespace picunite
