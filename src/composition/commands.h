#pragma once

#include "composition/settings.h"
#include "picturebox/rasterops.h"

#include <optional>

namespace picunite {

class PictureBox;

// The raster operation of a mode, or empty for a mode that paints nothing.
std::optional<RasterOp> rasterOpForMode(qint16 uniteMode);

// Makes Picture3 a copy of Picture2 in size and picture (the very same picture object), then
// paints Picture1's picture on it at (PosX, PosY) by UniteMode. Each step that fails is skipped
// and the next one runs; nothing is reported.
void compositeCommand(
    const CompositionSettings &settings, const PictureBox &Picture1, const PictureBox &Picture2, PictureBox &Picture3);

// Erases what has been painted on Picture3; its picture and size stay.
void clearCommand(PictureBox &Picture3);

} // namespace picunite
