#pragma once

#include "picturebox/picture.h"
#include "picturebox/rasterops.h"
#include "picturebox/render.h"

#include <QImage>
#include <QObject>
#include <QSize>

namespace picunite {

// Shown, and saved, by a pane that holds no picture: RGB(240, 240, 240).
inline constexpr QRgb DefaultPaneBackColor = 0xFFF0F0F0u;
// The pane's sunken frame, on each side, in pixels.
inline constexpr int PaneBorderPixels = 2;

// A picture pane as data: outer size in twips, a shared picture, and a persistent image of its
// drawing area (back colour, picture at the top-left corner, and every painting since the last Cls).
// Knows no widgets; PictureBoxWidget draws it.
//
// The persistent image is built lazily: setting the size or the picture, and Cls, only mark it for
// rebuilding, and a following PaintPicture writes layers and painting in one pass.
class PictureBox : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        float width = 0; // outer, twips
        float height = 0; // outer, twips
        bool autoSize = false;
        bool autoRedraw = false;
        QRgb backColor = DefaultPaneBackColor;
    };

    explicit PictureBox(const Settings &settings, QObject *parent = nullptr);

    float Width() const { return m_width; }
    float Height() const { return m_height; }
    void setWidth(float twips);
    void setHeight(float twips);

    const PictureRef &Picture() const { return m_picture; }
    // Replaces the picture and erases all painting; with AutoSize the pane takes the picture's size
    // (plus its frame), keeping its top-left corner.
    void setPicture(PictureRef picture);

    bool AutoSize() const { return m_autoSize; }
    bool AutoRedraw() const { return m_autoRedraw; }
    QRgb backColor() const { return m_backColor; }

    // The persistent image: the drawing area as it stands, opaque RGB32.
    QImage Image() const;

    // Erases all painting; the picture and the size stay.
    void Cls();

    // Paints the whole picture at its natural size with its top-left corner at (x, y) twips in the
    // drawing area, clipped to it. Fails, changing nothing, for a picture that holds no image.
    bool PaintPicture(const PictureRef &picture, float x, float y, RasterOp op = RasterOp::SrcCopy);

    QSize outerPixels() const;
    QSize drawingArea() const;
    bool hasPainting() const { return m_painted; }

signals:
    void resized();
    void contentChanged();

private:
    void resize(float width, float height);
    PaneLayers layers() const;
    QImage &bufferForRebuild() const;

    float m_width;
    float m_height;
    bool m_autoSize;
    bool m_autoRedraw;
    QRgb m_backColor;
    PictureRef m_picture;
    bool m_painted = false;

    mutable QImage m_image;
    mutable bool m_imageStale = true; // m_image must be rebuilt from the layers alone
};

} // namespace picunite
