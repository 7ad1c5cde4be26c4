#pragma once

// Small helpers shared by the tests: tiny asymmetric pictures and a scripted file dialog.

#include "filedialog.h"
#include "noise.h"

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
