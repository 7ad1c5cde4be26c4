#pragma once

namespace picunite {

// Every position and size in the window is in twips: 1/1440 inch, always 15 to a pixel here
// (Qt's logical pixels; Qt itself scales for high-DPI screens).
inline constexpr int TwipsPerPixel = 15;

// The pixel that an offset or size in twips lands on: the nearest one, floor((twips + 7) / 15),
// for either sign. Whole twips never fall exactly halfway, since 15 is odd. Values beyond the
// int range saturate.
int twipsToPixels(double twips);

constexpr double pixelsToTwips(int pixels)
{
    return double(pixels) * TwipsPerPixel;
}

} // namespace picunite
