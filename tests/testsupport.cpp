/*
 * Computes expected pictures one pixel at a time and compares them with actual ones. A composite
 * is built in two steps: the background is laid over the back colour, then the foreground is
 * combined into that result, both through the same single-pixel rule. The comparison reads stored
 * words from the actual image, so a wrong alpha byte shows up as a difference. The bitmap check
 * and the scripted file dialog stand apart from this.
 */
#include "testsupport.h"

#include <cmath>
#include <cstring>

namespace picunite::test {

namespace {

// The alpha bits of both operands are masked off and 0xFF is put in, so XOR of two opaque pixels
// stays opaque instead of getting alpha 0.
QRgb bitwise(RasterOp op, QRgb s, QRgb d)
{
    switch (op) {
    case RasterOp::SrcAnd:
        return 0xFF000000u | (s & d & 0x00FFFFFFu);
    case RasterOp::SrcInvert:
        return 0xFF000000u | ((s ^ d) & 0x00FFFFFFu);
    case RasterOp::SrcCopy:
        break;
    }
    return 0xFF000000u | (s & 0x00FFFFFFu);
}

} // namespace

QRgb combinedPixel(RasterOp op, QRgb s, QRgb d)
{
    if (qAlpha(s) == 0)
        return d | 0xFF000000u;
    const QRgb r = bitwise(op, s, d);
    if (qAlpha(s) == 255)
        return r;
    const double a = qAlpha(s) / 255.0;
    // Example: S = 0x80FF0000 covering D = 0xFFF0F0F0 has a = 128/255, so red is 240 + 0.502 * 15
    // = 247.5, rounded to 248, and green is 240 - 0.502 * 240 = 119.5, rounded to 120.
    const auto channel = [a](int rc, int dc) { return int(std::lround(dc + a * (rc - dc))); };
    return qRgb(channel(qRed(r), qRed(d)), channel(qGreen(r), qGreen(d)), channel(qBlue(r), qBlue(d)));
}

QImage expectedLayers(QSize area, const QImage &picture, QRgb back)
{
    QImage out(area, QImage::Format_RGB32);
    for (int y = 0; y < area.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < area.width(); ++x) {
            // A null picture has width and height 0, so the test fails everywhere and the area
            // shows the back colour alone.
            const bool onPicture = x < picture.width() && y < picture.height();
            row[x] = onPicture ? combinedPixel(RasterOp::SrcCopy, picture.pixel(x, y), back) : (back | 0xFF000000u);
        }
    }
    return out;
}

QImage withPainting(QImage under, const QImage &foreground, QPoint at, RasterOp op)
{
    under = under.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < under.height(); ++y) {
        // With `at` at y = -2, row 0 of `under` takes foreground row 2; rows outside the
        // foreground keep their pixels.
        const int fy = y - at.y();
        if (fy < 0 || fy >= foreground.height())
            continue;
        auto *row = reinterpret_cast<QRgb *>(under.scanLine(y));
        for (int x = 0; x < under.width(); ++x) {
            const int fx = x - at.x();
            if (fx >= 0 && fx < foreground.width())
                row[x] = combinedPixel(op, foreground.pixel(fx, fy), row[x] | 0xFF000000u);
        }
    }
    return under;
}

RasterOp rasterOpOfMode(int mode)
{
    return mode == 1 ? RasterOp::SrcAnd : mode == 2 ? RasterOp::SrcInvert : RasterOp::SrcCopy;
}

QImage expectedComposite(const QImage &background, const QImage &foreground, QPoint at, int mode)
{
    return withPainting(expectedLayers(background.size(), background), foreground, at, rasterOpOfMode(mode));
}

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
    // Whole words can match only against an RGB32 expectation. A row that fails here is not yet a
    // difference: the pixel loop decides and finds the place.
    const bool sameWords = actual.depth() == 32 && expected.format() == QImage::Format_RGB32;
    for (int y = 0; y < expected.height(); ++y) {
        // The whole row at once where it can match word for word: the large renders check millions.
        if (sameWords
            && std::memcmp(actual.constScanLine(y), expected.constScanLine(y), std::size_t(expected.width()) * 4) == 0)
            continue;
        for (int x = 0; x < expected.width(); ++x)
            if (stored(actual, x, y) != expected.pixel(x, y))
                return QStringLiteral("pixel (%1, %2) is %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(stored(actual, x, y), 8, 16, QLatin1Char('0'))
                    .arg(expected.pixel(x, y), 8, 16, QLatin1Char('0'));
    }
    return {};
}

namespace {

// Little-endian at `at`; 0 past the end (the callers check the size first, but a bound the reader
// does not see is one the compiler cannot see either).
qint64 littleEndian(const QByteArray &bytes, qsizetype at, int width, bool isSigned)
{
    if (at < 0 || at + width > bytes.size())
        return 0;
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | quint8(bytes[at + i]);
    // Two's complement by hand: four bytes holding 0xFFFFFFFE give 4294967294 - 4294967296 = -2.
    if (isSigned && (value >> (width * 8 - 1)) != 0)
        return qint64(value) - (qint64(1) << (width * 8));
    return qint64(value);
}

} // namespace

bool isBmp24(const QByteArray &b, QSize size)
{
    const auto u32 = [&](qsizetype at) { return littleEndian(b, at, 4, false); };
    // Rounds the row up to a multiple of 4: 1 pixel is 3 bytes and gives 4, 2 pixels are 6 and
    // give 8.
    const qint64 stride = (qint64(size.width()) * 3 + 3) & ~3;
    return b.size() >= 54 && b.startsWith("BM") && u32(2) == b.size() && u32(14) == 40
        && littleEndian(b, 18, 4, true) == size.width() && littleEndian(b, 22, 4, true) == size.height()
        && littleEndian(b, 28, 2, false) == 24 && u32(30) == 0 && u32(10) + stride * size.height() == b.size();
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
    // Recorded before the script is consulted, so a dialog that finds no answer left, which counts
    // as a cancel, is still listed.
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
