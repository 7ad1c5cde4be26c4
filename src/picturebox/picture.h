#pragma once

#include <QImage>
#include <memory>

namespace picunite {

// A loaded image with its natural size. Pictures are immutable and shared by reference: two panes
// may hold the very same object, and painting on a pane never changes a picture.
//
// The pixels are held in one of two 32-bit forms, so the raster kernels see nothing else:
// QImage::Format_RGB32 when the picture is opaque (alpha byte always 0xFF), and
// QImage::Format_ARGB32 (straight, not premultiplied) when any pixel is not fully opaque.
class Picture
{
public:
    // Takes any QImage and brings it to one of the two forms; indexed, grey, 16-bit and
    // premultiplied images are expanded. An image with an alpha channel whose every pixel is
    // opaque becomes RGB32 without a copy.
    explicit Picture(QImage image);

    const QImage &image() const { return m_image; }
    QSize size() const { return m_image.size(); }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    bool isEmpty() const { return m_image.isNull(); }
    bool hasAlpha() const { return m_image.format() == QImage::Format_ARGB32; }

    static QImage toPaneFormat(QImage image);

private:
    QImage m_image;
};

using PictureRef = std::shared_ptr<const Picture>;

inline PictureRef makePicture(QImage image)
{
    return std::make_shared<const Picture>(std::move(image));
}

} // namespace picunite
