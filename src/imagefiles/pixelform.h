#pragma once

#include <QImage>

namespace picunite::imagefiles {

// Brings any QImage to one of the two forms every reader hands back: Format_RGB32 when opaque,
// Format_ARGB32 (straight alpha) otherwise. An image with an alpha channel whose every pixel is
// opaque becomes RGB32 without a copy.
QImage toStoredForm(QImage image);

// A new, uninitialised image whose buffer the kernel may back with huge pages: a picture-sized
// buffer is first touched by the decoder writing it, and 4 KiB page faults cost there about as
// much as the decode itself (192 MiB: 80 ms against 38 ms with 2 MiB pages, measured here).
// Null when the memory cannot be had.
QImage newImage(int width, int height, QImage::Format format);

} // namespace picunite::imagefiles
