/*
 * Maps mode numbers to raster operations and composes two boxes' pictures onto a third, the number
 * being looked up only at paint time.
 */
#include "composition/commands.h"

#include "picturebox/picturebox.h"

namespace picunite {

std::optional<RasterOp> rasterOpForMode(qint16 uniteMode)
{
    switch (uniteMode) {
    case 1:
        return RasterOp::SrcAnd;
    case 2:
        return RasterOp::SrcInvert;
    case 3:
        return RasterOp::SrcCopy;
    default:
        return std::nullopt;
    }
}

void compositeCommand(
    const CompositionSettings &settings, const PictureBox &Picture1, const PictureBox &Picture2, PictureBox &Picture3)
{
    Picture3.setWidth(Picture2.Width());
    Picture3.setHeight(Picture2.Height());
    Picture3.setPicture(Picture2.Picture());
    // Mode 4 gives no operation, so the paint is skipped but the size and picture set above stay.
    if (const auto op = rasterOpForMode(settings.UniteMode))
        Picture3.PaintPicture(Picture1.Picture(), float(settings.PosX), float(settings.PosY), *op);
}

void clearCommand(PictureBox &Picture3)
{
    Picture3.Cls();
}

} // namespace picunite
