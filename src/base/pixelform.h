#pragma once

#include <QImage>

namespace picunite::imagefiles {

// Brings any QImage to one of the two forms every reader hands back: Format_RGB32 when opaque,
// Format_ARGB32 (straight alpha) otherwise. An image with an alpha channel whose every pixel is
// opaque becomes RGB32 without a copy.
QImage toStoredForm(QImage image);

// True when every pixel of an ARGB32 image (straight or premultiplied) has alpha 0xFF: the one
// check every reader makes before it calls a picture opaque.
bool everyPixelOpaque(const QImage &argb32);

} // namespace picunite::imagefiles
