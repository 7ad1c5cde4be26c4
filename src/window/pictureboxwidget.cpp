#include "window/pictureboxwidget.h"

#include "picturebox/render.h"

#include <QPaintEvent>
#include <QPainter>

namespace picunite {

namespace {

// The classic sunken edge: shadow lines at the top and left, light lines at the bottom and right.
void drawSunkenFrame(QPainter &painter, QSize size)
{
    const int w = size.width();
    const int h = size.height();
    if (w <= 0 || h <= 0)
        return;
    auto lines = [&](int inset, QColor topLeft, QColor bottomRight) {
        painter.fillRect(inset, inset, w - 2 * inset, 1, topLeft);
        painter.fillRect(inset, inset, 1, h - 2 * inset, topLeft);
        painter.fillRect(inset, h - 1 - inset, w - 2 * inset, 1, bottomRight);
        painter.fillRect(w - 1 - inset, inset, 1, h - 2 * inset, bottomRight);
    };
    lines(0, QColor(160, 160, 160), QColor(255, 255, 255));
    lines(1, QColor(105, 105, 105), QColor(227, 227, 227));
}

} // namespace

PictureBoxWidget::PictureBoxWidget(const PictureBox::Settings &settings, QWidget *parent)
    : QWidget(parent)
    , m_box(*new PictureBox(settings, this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    connect(&m_box, &PictureBox::resized, this, &PictureBoxWidget::followSize);
    connect(&m_box, &PictureBox::contentChanged, this, qOverload<>(&QWidget::update));
    followSize();
}

void PictureBoxWidget::followSize()
{
    // Grows and shrinks right and down: the top-left corner stays.
    resize(m_box.outerPixels());
}

void PictureBoxWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect exposed = event->rect();
    const QRect inner = rect().adjusted(PaneBorderPixels, PaneBorderPixels, -PaneBorderPixels, -PaneBorderPixels);
    if (!inner.contains(exposed))
        drawSunkenFrame(painter, size());

    const QRect area = exposed & inner;
    if (area.isEmpty())
        return;
    const QPoint origin = inner.topLeft();
    const QRect source = area.translated(-origin); // in drawing-area pixels

    // Without a painting the persistent image holds just the layers: drawn from them, it need not
    // exist, and an idle window keeps no result-sized buffer.
    if (m_box.AutoRedraw() && m_box.hasPainting()) {
        const QImage image = m_box.Image();
        painter.drawImage(area.topLeft(), image, source);
        return;
    }

    const QColor back = QColor::fromRgb(m_box.backColor());
    const PictureRef &picture = m_box.Picture();
    const QRect pictureSpan = picture ? source & QRect(QPoint(0, 0), picture->size()) : QRect();
    if (pictureSpan.isEmpty()) {
        painter.fillRect(area, back);
        return;
    }
    if (pictureSpan != source) {
        painter.fillRect(area, back);
    }
    if (picture->hasAlpha()) {
        // Only the exposed part is composed over the back colour, with the same rule as a saved image.
        const QImage part = picture->image().copy(pictureSpan);
        QImage tile(pictureSpan.size(), QImage::Format_RGB32);
        renderPane(tile, PaneLayers{m_box.backColor(), &part});
        painter.drawImage(pictureSpan.topLeft() + origin, tile);
    } else {
        painter.drawImage(pictureSpan.topLeft() + origin, picture->image(), pictureSpan);
    }
}

} // namespace picunite
