#pragma once

// Small helpers shared by the tests and the composite fuzzer: the pixel oracle, tiny asymmetric
// pictures and a scripted file dialog.

#include "files/filedialog.h"
#include "imagefiles/core/causes.h"
#include "noise.h"
#include "picturebox/rasterops.h"

#include <QImage>
#include <QList>
#include <QString>
#include <deque>
#include <optional>

namespace picunite::test {

// The 32-bit word as stored: QImage::pixel() on an RGB32 image sets the alpha byte itself, which
// would hide an opaque result whose stored alpha is not 0xFF (XOR of two alpha bytes gives 0).
QRgb stored(const QImage &image, int x, int y);

// Empty when the two hold the same pixels; else the size or the first pixel that differs.
QString difference(const QImage &actual, const QImage &expected);

#define COMPARE_IMAGES(actual, expected)                                                                               \
    do {                                                                                                               \
        const QString diff = picunite::test::difference((actual), (expected));                                         \
        QVERIFY2(diff.isEmpty(), qPrintable(diff));                                                                    \
    } while (false)

// The pixel oracle: how one painted pixel S combines with the pane's pixel D, written as the rule is
// stated and independently of the row kernels. Opaque S gives the bitwise result on the 24 colour
// bits (AND, XOR, or S for cover) with alpha 0xFF; alpha 0 leaves D; anything between weighs each
// channel as D + a/255 * (op(S, D) - D) in double precision, rounded to nearest.
QRgb combinedPixel(RasterOp op, QRgb s, QRgb d);

// A drawing area of `area` pixels showing `back` with `picture` (may be null) at its top-left
// corner, drawn over the back colour where it has transparency. RGB32.
QImage expectedLayers(QSize area, const QImage &picture, QRgb back = 0xFFF0F0F0u);

// `under` with `foreground` painted at `at` (any sign) by `op`, clipped to `under`.
QImage withPainting(QImage under, const QImage &foreground, QPoint at, RasterOp op);

// UniteMode 1 AND, 2 XOR, anything else cover.
RasterOp rasterOpOfMode(int mode);

// The window's and the command line's composite: the background's pixels (over the default back
// colour where it has transparency) with the foreground painted at `at` by mode 1 (AND), 2 (XOR)
// or 3 (cover).
QImage expectedComposite(const QImage &background, const QImage &foreground, QPoint at, int mode);

// A 24-bit Windows bitmap of `size` with a 40-byte BITMAPINFOHEADER, bottom-up, its rows padded to
// 4 bytes, its recorded file size and data offset those of `bytes`.
bool isBmp24(const QByteArray &bytes, QSize size);

// An image of one colour.
QImage solidImage(int width, int height, QRgb color, QImage::Format format = QImage::Format_RGB32);

// A file chooser that answers from a script and records every settings it was shown with.
class ScriptedChooser : public FileChooser
{
public:
    struct Shown
    {
        bool save;
        FileDialogSettings settings;
    };

    // Queue the next answers; std::nullopt is a cancel.
    void answer(std::optional<QString> fileName) { m_answers.push_back({!fileName, fileName.value_or(QString())}); }

    std::optional<QString> chooseOpen(const FileDialogSettings &settings) override;
    std::optional<QString> chooseSave(const FileDialogSettings &settings) override;

    QList<Shown> shown;

private:
    std::optional<QString> next(bool save, const FileDialogSettings &settings);
    struct Answer
    {
        bool cancel;
        QString fileName;
    };
    std::deque<Answer> m_answers;
};

} // namespace picunite::test

namespace picunite::imagefiles {
// QCOMPARE shows a cause's identity by its name.
inline char *toString(Cause::Id id)
{
    return qstrdup(Cause::causeName(id));
}

inline char *toString(const Cause &cause)
{
    return qstrdup((QByteArray(cause.name()) + ": " + cause.text().toUtf8()).constData());
}
} // namespace picunite::imagefiles
