#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>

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

// A mode button that takes a click anywhere in its rectangle, not only on its indicator and text.
class ModeButton : public QRadioButton
{
    Q_OBJECT
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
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
