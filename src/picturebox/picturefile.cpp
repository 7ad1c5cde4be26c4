/*
 * Wraps the imagefiles reader and writer in the pane's own result types, passing a failure's cause
 * on unchanged.
 */
#include "picturebox/picturefile.h"

#include "imagefiles/imagefile.h"

namespace picunite {

LoadResult LoadPicture(const QString &fileName)
{
    imagefiles::ReadResult read = imagefiles::readImageFile(fileName);
    if (!read)
        return {nullptr, read.cause};
    return {makePicture(std::move(read.image)), {}};
}

SaveResult SavePicture(const QImage &image, const QString &fileName, const QByteArray &format)
{
    // The result is true only when the writer's cause is empty.
    return {imagefiles::writeImageFile(image, fileName, {format, true}).cause};
}

} // namespace picunite
