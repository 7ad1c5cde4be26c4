#pragma once

#include <QWidget>

namespace picunite {

class PictureBox;

// Draws a PictureBox: the sunken frame, then what the pane shows (its persistent image with
// AutoRedraw, else its back colour and picture), only over the exposed part, pixel for pixel.
class PictureBoxWidget : public QWidget
{
    Q_OBJECT
public:
    PictureBoxWidget(PictureBox &box, QWidget *parent);

    PictureBox &box() const { return m_box; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void followSize();

    PictureBox &m_box;
};

} // namespace picunite
