#include "testsupport.h"

namespace picunite::test {

QRgb stored(const QImage &image, int x, int y)
{
    if (image.depth() != 32)
        return image.pixel(x, y);
    return reinterpret_cast<const QRgb *>(image.constScanLine(y))[x];
}

QString difference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (stored(actual, x, y) != expected.pixel(x, y))
                return QStringLiteral("pixel (%1, %2) is %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(stored(actual, x, y), 8, 16, QLatin1Char('0'))
                    .arg(expected.pixel(x, y), 8, 16, QLatin1Char('0'));
    return {};
}

QImage solidImage(int width, int height, QRgb color, QImage::Format format)
{
    QImage image(width, height, format);
    image.fill(color);
    return image;
}

std::optional<QString> ScriptedChooser::chooseOpen(const FileDialogSettings &settings)
{
    return next(false, settings);
}

std::optional<QString> ScriptedChooser::chooseSave(const FileDialogSettings &settings)
{
    return next(true, settings);
}

std::optional<QString> ScriptedChooser::next(bool save, const FileDialogSettings &settings)
{
    shown.append({save, settings});
    if (m_answers.empty())
        return std::nullopt;
    const Answer answer = m_answers.front();
    m_answers.pop_front();
    if (answer.cancel)
        return std::nullopt;
    return answer.fileName;
}

} // namespace picunite::test
