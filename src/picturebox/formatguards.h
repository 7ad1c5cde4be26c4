#pragma once

#include <QImage>
#include <QString>
#include <optional>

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

// ICNS: the declared file length, every element and every table-of-contents entry must lie within
// the file (Qt's reader allocates whatever length an entry declares before reading it).
QString checkIcnsElements(QIODevice &device, qint64 fileSize);

// JPEG: at most MaxJpegScans scans (each progressive scan is a full decoding pass).
inline constexpr int MaxJpegScans = 1000;
QString checkJpegScans(QIODevice &device);

QString checkBeforeDecoding(QIODevice &device, qint64 fileSize, const QByteArray &format);

// The BMPs decoded here rather than by Qt, or nothing when `device` holds another kind:
// - run-length encoded ones (RLE8, RLE4), since Qt's reader leaves the pixels that a delta or an
//   early end of line skips uninitialised; here they take colour 0, and runs are clipped;
// - uncompressed 24-bit ones with the common 40-byte header: the pixels of Qt's reader, by a loop
//   over whole rows rather than its per-pixel mask arithmetic (three times faster on large pictures).
struct DecodedImage
{
    QImage image;
    QString cause; // when image is null
};
std::optional<DecodedImage> decodeBmpOurselves(QIODevice &device, qint64 fileSize);

} // namespace picunite
