#pragma once

#include "imagefiles/core/causes.h"
#include "picturebox/picture.h"

#include <QImage>
#include <QString>

namespace picunite {

// The pane's own names for reading and writing picture files; the files themselves are the
// picture-file layer's (imagefiles/).

// Outcome of reading or writing a picture file: on failure, `cause` says why, in Chinese, for the
// user.
struct LoadResult
{
    PictureRef picture;
    imagefiles::Cause cause;
    explicit operator bool() const { return picture != nullptr; }
};

struct SaveResult
{
    imagefiles::Cause cause;
    explicit operator bool() const { return cause.isEmpty(); }
};

// Reads a picture from a file, recognised by its content (TGA, which has no signature, by its
// suffix), within the window's limits (16384 a side, 16384 x 16384 in area).
LoadResult LoadPicture(const QString &fileName);

// Writes `image` under exactly that name, whatever it ends in, as a 24-bit Windows bitmap (or
// another format that Qt writes, when one is named), synced to the disk before it replaces
// anything. A failed save leaves an existing file as it was.
SaveResult SavePicture(const QImage &image, const QString &fileName, const QByteArray &format = "bmp");

} // namespace picunite
