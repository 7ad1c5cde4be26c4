#pragma once

#include "picturebox/rasterops.h"

#include <QImage>
#include <QPoint>
#include <QRect>

namespace picunite {

// What a pane shows beneath any painting: its back colour, and its picture drawn at the top-left
// corner of the drawing area (source-over where the picture has transparency), clipped.
struct PaneLayers
{
    QRgb backColor = 0xFFF0F0F0u;
    const QImage *picture = nullptr; // in a Picture's form (RGB32 or ARGB32), or null
};

// One painting: a whole picture at its natural size with its top-left corner at `at` (pixels of
// the drawing area, any sign), combined by `op`, clipped to the drawing area on every side.
struct Painting
{
    const QImage *image = nullptr; // in a Picture's form (RGB32 or ARGB32)
    QPoint at;
    RasterOp op = RasterOp::SrcCopy;
};

// Where a render changes its way of working. The defaults suit this machine's caches and thread
// start-up; tests and the fuzzer lower them to reach the banded and streaming paths on small
// pictures. The pixels are the same whatever they are.
struct RenderLimits
{
    // Targets of at least this many bytes are written with stores that bypass the caches.
    qsizetype streamingFrom = 32 * 1024 * 1024;
    // No band has fewer pixels or rows than these.
    qint64 minBandPixels = 256 * 1024;
    int minBandRows = 64;
};

// The part of a drawing area of `area` pixels that a picture of `picture` pixels at `at` covers.
QRect paintedArea(QSize area, QSize picture, QPoint at);

// Writes every pixel of `target` (RGB32) from the layers and, if given, one painting on top, in a
// single pass over the target: each row is written once, the painted span straight from the layer
// beneath and the painted picture. Large targets are split into bands of rows on up to `threads`
// threads of the process's pool; the pixels are the same whatever the number.
void renderPane(QImage &target, const PaneLayers &layers, const Painting *painting = nullptr, int threads = 1,
    const RenderLimits &limits = {});

// Combines a painting with the pixels that `target` (RGB32) holds now.
void paintOnto(QImage &target, const Painting &painting, int threads = 1, const RenderLimits &limits = {});

// The threads worth giving renderPane and paintOnto here: one per core.
int threadsForRendering();

} // namespace picunite
