#pragma once

#include "imagefiles/core/sink.h"

#include <QImage>

namespace picunite::imagefiles {

// The file's size for a 24-bit BMP of `width` x `height`; a BMP records it in 32 bits.
qint64 bmp24FileSize(qint64 width, qint64 height);
bool fitsBmp(qint64 width, qint64 height);

// The 14 + 40 header bytes of a 24-bit bottom-up BMP of that size and resolution.
void bmp24Header(uchar (&head)[54], qint64 width, qint64 height, int dotsPerMeterX, int dotsPerMeterY);

// One row of RGB32 or ARGB32 pixels as BMP's B G R triplets, padded to 4 bytes with zeros.
void packBmp24Row(const quint32 *in, int width, uchar *out);

// An RGB32 or ARGB32 image as a 24-bit Windows bitmap, to the byte what Qt's writer makes of it
// (a 40-byte BITMAPINFOHEADER, rows bottom-up padded to 4 bytes, alpha dropped).
bool writeBmp24(const QImage &image, Sink &sink);

} // namespace picunite::imagefiles
