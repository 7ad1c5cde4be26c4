/*
 * Converts an image once, at construction, so later readers meet only the stored form.
 */
#include "picturebox/picture.h"

#include "base/pixelform.h"

namespace picunite {

Picture::Picture(QImage image)
    : m_image(toPaneFormat(std::move(image)))
{ }

QImage Picture::toPaneFormat(QImage image)
{
    return imagefiles::toStoredForm(std::move(image));
}

} // namespace picunite
