#include "picturebox/picturebox.h"

#include "picturebox/twips.h"

#include <algorithm>

namespace picunite {

PictureBox::PictureBox(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_width(settings.width)
    , m_height(settings.height)
    , m_autoSize(settings.autoSize)
    , m_autoRedraw(settings.autoRedraw)
    , m_backColor(settings.backColor | 0xFF000000u)
{ }

void PictureBox::setWidth(float twips)
{
    resize(twips, m_height);
}

void PictureBox::setHeight(float twips)
{
    resize(m_width, twips);
}

// A new drawing-area size erases the painting; a change that lands on the same pixels keeps it.
void PictureBox::resize(float width, float height)
{
    const QSize before = outerPixels();
    m_width = width;
    m_height = height;
    if (outerPixels() == before)
        return;
    m_imageStale = true;
    m_painted = false;
    emit resized();
    emit contentChanged();
}

void PictureBox::setPicture(PictureRef picture)
{
    m_picture = std::move(picture);
    m_imageStale = true;
    m_painted = false;
    if (m_autoSize && m_picture && !m_picture->isEmpty()) {
        const QSize before = outerPixels();
        m_width = float(pixelsToTwips(m_picture->width() + 2 * PaneBorderPixels));
        m_height = float(pixelsToTwips(m_picture->height() + 2 * PaneBorderPixels));
        if (outerPixels() != before)
            emit resized();
    }
    emit contentChanged();
}

QSize PictureBox::outerPixels() const
{
    return QSize(std::max(0, twipsToPixels(m_width)), std::max(0, twipsToPixels(m_height)));
}

QSize PictureBox::drawingArea() const
{
    const QSize outer = outerPixels();
    return QSize(std::max(0, outer.width() - 2 * PaneBorderPixels), std::max(0, outer.height() - 2 * PaneBorderPixels));
}

PaneLayers PictureBox::layers() const
{
    return PaneLayers{m_backColor, m_picture ? &m_picture->image() : nullptr};
}

QImage &PictureBox::bufferForRebuild() const
{
    // Reuse the buffer unless someone still holds an Image() taken from it: then a fresh one is
    // cheaper than a detaching copy whose contents would be overwritten anyway.
    const QSize area = drawingArea();
    if (m_image.size() != area || !m_image.isDetached()) {
        m_image = QImage(area, QImage::Format_RGB32);
        // A new QImage takes the screen's resolution, which a saved BMP's header records: pinned to
        // 96 dpi so that the file does not depend on the screen (picunite-cli pins the same).
        m_image.setDotsPerMeterX(3780);
        m_image.setDotsPerMeterY(3780);
    }
    return m_image;
}

QImage PictureBox::Image() const
{
    if (m_imageStale) {
        renderPane(bufferForRebuild(), layers(), nullptr, threadsForRendering());
        m_imageStale = false;
    }
    return m_image;
}

void PictureBox::Cls()
{
    if (!m_painted)
        return; // the image holds the layers alone already
    m_imageStale = true;
    m_painted = false;
    emit contentChanged();
}

bool PictureBox::PaintPicture(const PictureRef &picture, float x, float y, RasterOp op)
{
    if (!picture || picture->isEmpty())
        return false;
    const Painting painting{&picture->image(), QPoint(twipsToPixels(x), twipsToPixels(y)), op};
    if (m_imageStale) {
        renderPane(bufferForRebuild(), layers(), &painting, threadsForRendering());
        m_imageStale = false;
    } else {
        paintOnto(m_image, painting, threadsForRendering());
    }
    m_painted = true;
    emit contentChanged();
    return true;
}

} // namespace picunite
