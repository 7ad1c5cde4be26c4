#include "picturebox/render.h"

#include "base/workpool.h"

#include <algorithm>
#include <thread>

namespace picunite {

namespace {

const quint32 *row(const QImage &image, int y)
{
    return reinterpret_cast<const quint32 *>(image.constScanLine(y));
}

struct LayerRow
{
    const quint32 *picture = nullptr; // null where the picture does not reach this row
    int pictureWidth = 0; // clipped to the drawing area
    bool pictureAlpha = false;
    quint32 back = 0;

    LayerRow(const PaneLayers &layers, int y, int areaWidth)
        : back(layers.backColor | 0xFF000000u)
    {
        if (layers.picture && !layers.picture->isNull() && y < layers.picture->height()) {
            picture = row(*layers.picture, y);
            pictureWidth = std::min(layers.picture->width(), areaWidth);
            pictureAlpha = layers.picture->format() == QImage::Format_ARGB32;
        }
    }

    // The picture's pixels can serve directly as the layer beneath [x0, x1).
    bool isPlainPicture(int x1) const { return picture && !pictureAlpha && x1 <= pictureWidth; }

    void write(quint32 *out, int x0, int x1, bool streaming) const
    {
        if (x0 >= x1)
            return;
        const int split = std::clamp(picture ? pictureWidth : 0, x0, x1);
        if (split > x0) {
            if (pictureAlpha) {
                rows::fill(out + x0, back, split - x0);
                rows::kernelsFor(RasterOp::SrcCopy, true).inPlace(out + x0, picture + x0, split - x0);
            } else if (streaming) {
                rows::copyOpaqueStreaming(out + x0, picture + x0, split - x0);
            } else {
                rows::kernelsFor(RasterOp::SrcCopy, false).inPlace(out + x0, picture + x0, split - x0);
            }
        }
        if (x1 > split)
            (streaming ? rows::fillStreaming : rows::fill)(out + split, back, x1 - split);
    }
};

bool hasAlpha(const QImage &image)
{
    return image.format() == QImage::Format_ARGB32;
}

// Calls work(top, rows) for bands of rows covering [first, last), on up to `threads` threads of the
// process's pool. Every row of a result depends on that row of the layers and of the painting
// alone, so the bands give the same pixels as one pass.
// Below the limits' band sizes a band's thread costs more than it saves.
template <class Work>
void inBands(int first, int last, int rowPixels, int threads, const RenderLimits &limits, const Work &work)
{
    const int rows = last - first;
    if (rows <= 0)
        return;
    const qint64 byPixels = qint64(rows) * rowPixels / std::max<qint64>(1, limits.minBandPixels);
    const qint64 byRows = rows / std::max(1, limits.minBandRows);
    const int bands = int(std::clamp<qint64>(std::min(byPixels, byRows), 1, std::max(1, threads)));
    const auto top = [&](int i) { return first + int(qint64(rows) * i / bands); };
    if (bands == 1) {
        work(first, rows);
        return;
    }
    parallelFor(bands, [&](int i) { work(top(i), top(i + 1) - top(i)); });
}

} // namespace

int threadsForRendering()
{
    static const int threads = availableProcessors();
    return threads;
}

QRect paintedArea(QSize area, QSize picture, QPoint at)
{
    const qint64 left = std::max<qint64>(0, at.x());
    const qint64 top = std::max<qint64>(0, at.y());
    const qint64 right = std::min<qint64>(area.width(), qint64(at.x()) + picture.width());
    const qint64 bottom = std::min<qint64>(area.height(), qint64(at.y()) + picture.height());
    if (left >= right || top >= bottom)
        return {};
    return QRect(int(left), int(top), int(right - left), int(bottom - top));
}

void renderPane(
    QImage &target, const PaneLayers &layers, const Painting *painting, int threads, const RenderLimits &limits)
{
    const int width = target.width();
    QRect painted;
    const rows::Kernels *kernels = nullptr;
    if (painting && painting->image && !painting->image->isNull()) {
        painted = paintedArea(target.size(), painting->image->size(), painting->at);
        kernels = &rows::kernelsFor(painting->op, hasAlpha(*painting->image));
    }

    // Beyond the caches' size the target cannot stay in them anyway: stores that bypass them spare
    // the read of every target line that an ordinary store first makes.
    const bool streaming = target.sizeInBytes() >= limits.streamingFrom;
    // bits() once, here: on the band threads it would race in QImage's detach.
    uchar *const bits = target.bits();
    const qsizetype stride = target.bytesPerLine();
    inBands(0, target.height(), width, threads, limits, [&](int top, int count) {
        for (int y = top; y < top + count; ++y) {
            auto *out = reinterpret_cast<quint32 *>(bits + y * stride);
            const LayerRow beneath(layers, y, width);
            if (painted.isEmpty() || y < painted.top() || y > painted.bottom()) {
                beneath.write(out, 0, width, streaming);
                continue;
            }
            const int x0 = painted.left();
            const int x1 = x0 + painted.width();
            const quint32 *source = row(*painting->image, y - painting->at.y()) + (x0 - painting->at.x());
            beneath.write(out, 0, x0, streaming);
            if (beneath.isPlainPicture(x1)) {
                (streaming ? kernels->outOfPlaceStreaming : kernels->outOfPlace)(
                    out + x0, beneath.picture + x0, source, x1 - x0);
            } else {
                beneath.write(out, x0, x1, false);
                kernels->inPlace(out + x0, source, x1 - x0);
            }
            beneath.write(out, x1, width, streaming);
        }
        if (streaming)
            rows::streamingDone();
    });
}

void paintOnto(QImage &target, const Painting &painting, int threads, const RenderLimits &limits)
{
    if (!painting.image || painting.image->isNull())
        return;
    const QRect painted = paintedArea(target.size(), painting.image->size(), painting.at);
    if (painted.isEmpty())
        return;
    const rows::Kernels &kernels = rows::kernelsFor(painting.op, hasAlpha(*painting.image));
    const int x0 = painted.left();
    uchar *const bits = target.bits();
    const qsizetype stride = target.bytesPerLine();
    inBands(painted.top(), painted.bottom() + 1, painted.width(), threads, limits, [&](int top, int count) {
        for (int y = top; y < top + count; ++y) {
            const quint32 *source = row(*painting.image, y - painting.at.y()) + (x0 - painting.at.x());
            kernels.inPlace(reinterpret_cast<quint32 *>(bits + y * stride) + x0, source, painted.width());
        }
    });
}

} // namespace picunite
