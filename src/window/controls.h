#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

namespace picunite {

// A plain label that reports a click (press and release of the left button over it). No link look:
// no underline, no hand pointer, no rich text.
class ClickLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

// The classic keyboard-focus mark: a dotted rectangle, drawn over what the style painted.
void drawFocusMark(QWidget &widget, const QRect &rect);

// A command button as on the old platform: Enter clicks it as Space does, and the focus shows as a
// dotted rectangle inside its edge.
class CommandButton : public QPushButton
{
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

// A mode button that takes a click anywhere in its rectangle, not only on its indicator and text;
// the focus shows as a dotted rectangle around its caption.
class ModeButton : public QRadioButton
{
    Q_OBJECT
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent *event) override;
};

// A horizontal slider whose focus shows as a dotted rectangle around the whole control.
class FocusSlider : public QSlider
{
    Q_OBJECT
public:
    explicit FocusSlider(QWidget *parent)
        : QSlider(Qt::Horizontal, parent)
    { }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A frame in the classic etched look: a flat inside of the frame's own colour, and the caption
// drawn over the top edge.
class EtchedFrame : public QGroupBox
{
    Q_OBJECT
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace picunite
