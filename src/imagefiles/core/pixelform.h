#pragma once

#include <QImage>

namespace picunite::imagefiles {

// Brings any QImage to one of the two forms every reader hands back: Format_RGB32 when opaque,
// Format_ARGB32 (straight alpha) otherwise. An image with an alpha channel whose every pixel is
// opaque becomes RGB32 without a copy.
QImage toStoredForm(QImage image);

} // namespace picunite::imagefiles
