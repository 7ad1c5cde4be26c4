#pragma once

#include <QImage>
#include <QString>

class QIODevice;

namespace picunite {

// Checks made on a file's own structure before a decoder sees it, for the cases where Qt's readers
// would otherwise hang, allocate gigabytes, or hand back pixels that the file never defined.
// Each returns an empty string when the file may go on to its decoder, else the cause (Chinese).
// All read from `device` as needed and leave its position unspecified.

// BMP: the pixel data must be all there: an uncompressed BMP whose rows end before the picture is
// complete, or whose data offset points past the end, is refused.
QString checkBmp(QIODevice &device, qint64 fileSize);

// PNG: every chunk's declared length must lie within the file (a lying length makes the decoder
// allocate and zero it before failing).
QString checkPngChunks(QIODevice &device, qint64 fileSize);

// JPEG: at most MaxJpegScans scans (each progressive scan is a full decoding pass).
inline constexpr int MaxJpegScans = 1000;
QString checkJpegScans(QIODevice &device);

QString checkBeforeDecoding(QIODevice &device, qint64 fileSize, const QByteArray &format);

// Run-length encoded BMPs (RLE8, RLE4) are decoded here rather than by Qt, whose reader leaves
// the pixels that a delta or an early end of line skips uninitialised.
bool isRunLengthBmp(QIODevice &device);
struct DecodedImage
{
    QImage image;
    QString cause;
};
DecodedImage decodeRunLengthBmp(QIODevice &device, qint64 fileSize);

// Uncompressed 24-bit BMPs with the common 40-byte header are decoded here as well: the pixels of
// Qt's reader, by a loop over whole rows rather than its per-pixel mask arithmetic (three times
// faster on large pictures).
bool isPlainBmp24(QIODevice &device);
DecodedImage decodePlainBmp24(QIODevice &device, qint64 fileSize);

} // namespace picunite
