#pragma once

#include "picturebox/picturebox.h"

#include <QWidget>

namespace picunite {

// Draws a PictureBox: the sunken frame, then what the pane shows (its persistent image with
// AutoRedraw, else its back colour and picture), only over the exposed part, pixel for pixel.
// The widget owns its pane (a child object), so the pane lives exactly as long as what draws it.
class PictureBoxWidget : public QWidget
{
    Q_OBJECT
public:
    PictureBoxWidget(const PictureBox::Settings &settings, QWidget *parent);

    PictureBox &box() const { return m_box; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void followSize();

    PictureBox &m_box;
};

} // namespace picunite
