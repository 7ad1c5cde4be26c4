#pragma once

#include "picture.h"

#include <QImage>
#include <QString>

class QIODevice;

namespace picunite {

// The largest picture we hold: each side at most 16384 pixels and the area at most 16384 x 16384,
// counted on the 32-bit image that is kept (1 GiB).
inline constexpr int MaxPictureSide = 16384;
inline constexpr qint64 MaxPictureArea = qint64(MaxPictureSide) * MaxPictureSide;

bool fitsPictureLimits(QSize size);
// The user's explanation for a picture beyond those limits.
QString tooLargeCause(qint64 width, qint64 height);

// Outcome of reading or writing a picture file: on failure, `cause` says why, in Chinese, for the
// user.
struct LoadResult
{
    PictureRef picture;
    QString cause;
    explicit operator bool() const { return picture != nullptr; }
};

struct SaveResult
{
    QString cause;
    explicit operator bool() const { return cause.isEmpty(); }
};

// Reads a picture from a file, recognised by its content (TGA, which has no signature, by its
// suffix), first frame, camera orientation applied. Only a regular file is read: a folder, a
// device or a pipe is refused without being read, so none can block the caller. An empty name fails.
LoadResult LoadPicture(const QString &fileName);

// The decoding part of LoadPicture, from an open device of `fileSize` bytes; `fileName` only lends
// its suffix where the content has no signature.
LoadResult LoadPictureFrom(QIODevice &device, qint64 fileSize, const QString &fileName = {});

// Writes `image` under exactly that name, whatever it ends in: a 24-bit Windows bitmap, or another
// format that Qt writes when one is named. The file is written next to its destination and renamed
// over it only once complete, so a failed save leaves an existing file as it was.
SaveResult SavePicture(const QImage &image, const QString &fileName, const QByteArray &format = "bmp");

// The encoding itself, to any device; `cause` is set when the encoder or the device fails.
SaveResult writeImage(const QImage &image, QIODevice &device, const QByteArray &format = "bmp");

} // namespace picunite
