/*
 * The window's small widgets, each a Qt class with its input or painting adjusted. The painting
 * overrides of the buttons and the slider share one pattern: fill a style option, clear its focus
 * flag, let the style draw, then call drawFocusMark on top. The label turns a press and a release
 * into one signal, and the frame draws itself without the style.
 */
#include "window/controls.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QStylePainter>

namespace picunite {

void ClickLabel::mousePressEvent(QMouseEvent *event)
{
    // A press of another button disarms the label, so a click needs the left button at both ends.
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release here even when the pointer has left the label, hence the test against
    // its rectangle.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    // Emitted last, with the flag already cleared and the base class done, because a slot may run
    // for long.
    if (click)
        emit clicked();
}

void drawFocusMark(QWidget &widget, const QRect &rect)
{
    if (!widget.hasFocus() || rect.width() < 2 || rect.height() < 2)
        return;
    QPainter painter(&widget);
    QPen pen(widget.palette().color(QPalette::WindowText), 1, Qt::DotLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A 1-pixel pen covers one pixel more than the rectangle's width and height: for 10 by 10 it
    // must draw 9 by 9 to stay inside.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
}

void CommandButton::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // A held Enter clicks once; its repeats are still accepted, so they do not travel on to
        // the parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// Each control is painted by the style without its focus state (Fusion marks the focus only after
// a key has moved it, and differently for each kind), then given the one mark of its own.
void CommandButton::paintEvent(QPaintEvent *)
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_HasFocus;
    {
        // The inner block ends this painter before drawFocusMark opens its own: a widget takes one
        // active painter at a time.
        QStylePainter painter(this);
        painter.drawControl(QStyle::CE_PushButton, option);
    }
    drawFocusMark(*this, rect().adjusted(3, 3, -3, -3));
}

void ModeButton::paintEvent(QPaintEvent *)
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_HasFocus;
    {
        QStylePainter painter(this);
        painter.drawControl(QStyle::CE_RadioButton, option);
    }
    const QRect label = style()->subElementRect(QStyle::SE_RadioButtonContents, &option, this);
    // The contents rectangle spans the space left beside the indicator; the mark should hug the
    // caption, so the text is measured within it.
    const QRect text = option.fontMetrics.boundingRect(label, Qt::AlignLeft | Qt::AlignVCenter, option.text);
    drawFocusMark(*this, text.adjusted(-2, -1, 2, 1) & rect());
}

void FocusSlider::paintEvent(QPaintEvent *)
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    if (tickPosition() != NoTicks)
        option.subControls |= QStyle::SC_SliderTickmarks;
    option.state &= ~QStyle::State_HasFocus;
    {
        QStylePainter painter(this);
        painter.drawComplexControl(QStyle::CC_Slider, option);
    }
    drawFocusMark(*this, rect());
}

void EtchedFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics metrics(font());
    // The top edge runs through the middle of the caption line: with a height of 16 it lies at y =
    // 8.
    const int top = metrics.height() / 2;
    const QRect edge = rect().adjusted(0, top, -1, -1);
    const QColor shadow(160, 160, 160);
    const QColor light(255, 255, 255);
    painter.setPen(shadow);
    // Two outlines one pixel apart make the groove. In a frame 100 wide the dark one covers
    // columns 0 to 98 and the light one 1 to 99.
    painter.drawRect(edge.adjusted(0, 0, -1, -1));
    painter.setPen(light);
    painter.drawRect(edge.adjusted(1, 1, 0, 0));

    const QString caption = title();
    if (caption.isEmpty())
        return;
    const int left = 6;
    const QRect captionRect(left, 0, metrics.horizontalAdvance(caption) + 4, metrics.height());
    // Wipes the edge behind the caption, which must therefore be painted after both outlines.
    painter.fillRect(captionRect, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(captionRect, Qt::AlignCenter | Qt::TextSingleLine, caption);
}

} // namespace picunite
