#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/qt/qtfile.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <optional>

// Qt's readers for XBM and XPM (and TIFF, behind tiff.cpp) accept a file cut short and fill the
// missing part with black or noise. Before one is used, the file's structure is walked up to the
// end of the first picture's data, every step bounded by the file, so that a file ending early is
// refused as truncated.
namespace picunite::imagefiles {

namespace {

bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<quint64> findText(Bytes file, const char *text, quint64 from = 0)
{
    const std::size_t length = std::strlen(text);
    if (from > file.size())
        return std::nullopt;
    const auto found = std::search(file.begin() + qsizetype(from), file.end(), text, text + length);
    if (found == file.end())
        return std::nullopt;
    return quint64(found - file.begin());
}

quint64 decimalAt(Bytes file, quint64 at)
{
    while (at < file.size() && isSpace(file[at]))
        ++at;
    quint64 value = 0;
    while (at < file.size() && file[at] >= '0' && file[at] <= '9')
        value = std::min<quint64>(value * 10 + (file[at++] - '0'), quint64(1) << 32);
    return value;
}

// XBM: "#define NAME_width W", "#define NAME_height H", then "{" and ceil(W / 8) * H values.
Cause checkXbm(Bytes file)
{
    const std::optional<quint64> widthAt = findText(file, "_width");
    const std::optional<quint64> heightAt = findText(file, "_height");
    if (!widthAt || !heightAt)
        return causes::truncated();
    const quint64 width = decimalAt(file, *widthAt + 6);
    const quint64 height = decimalAt(file, *heightAt + 7);
    const std::optional<quint64> open = findText(file, "{", std::max(*widthAt, *heightAt));
    if (!open)
        return causes::truncated();
    const quint64 needed = (width + 7) / 8 * height;
    // A value counts once something ends it: one cut in the middle ("0x0" of "0x0f") is missing.
    quint64 seen = 0;
    bool inValue = false;
    for (quint64 at = *open + 1; at < file.size() && seen < needed; ++at) {
        const uchar c = file[at];
        const bool valueChar
            = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X';
        if (inValue && !valueChar)
            ++seen;
        inValue = valueChar;
        if (c == '}')
            break;
    }
    return seen < needed ? causes::truncated() : Cause();
}

// XPM: a C array of strings, the first "W H COLOURS CHARS_PER_PIXEL", then one per colour and one
// per row of W * CHARS_PER_PIXEL characters, each closed before the file ends.
Cause checkXpm(Bytes file)
{
    quint64 at = 0;
    quint64 strings = 0;
    quint64 needed = 1;
    quint64 firstRow = 1;
    quint64 rowLength = 0;
    while (strings < needed) {
        // The next string, past C comments.
        for (;;) {
            if (at >= file.size())
                return causes::truncated();
            if (file[at] == '/' && at + 1 < file.size() && file[at + 1] == '*') {
                const std::optional<quint64> end = findText(file, "*/", at + 2);
                if (!end)
                    return causes::truncated();
                at = *end + 2;
            } else if (file[at] == '"') {
                break;
            } else {
                ++at;
            }
        }
        const quint64 start = ++at;
        while (at < file.size() && file[at] != '"')
            at += file[at] == '\\' ? 2 : 1;
        if (at >= file.size())
            return causes::truncated();
        if (strings == 0) {
            const Bytes values = file.subspan(start, at - start);
            quint64 p = 0;
            quint64 numbers[4] = {};
            for (quint64 &n : numbers) {
                n = decimalAt(values, p);
                while (p < values.size() && isSpace(values[p]))
                    ++p;
                while (p < values.size() && values[p] >= '0' && values[p] <= '9')
                    ++p;
            }
            needed = 1 + numbers[2] + numbers[1];
            firstRow = 1 + numbers[2];
            rowLength = numbers[0] * numbers[3];
        } else if (strings >= firstRow && at - start < rowLength) {
            // Rows shorter than the width claims: refused before Qt allocates for that width.
            return causes::damaged();
        }
        ++at;
        ++strings;
    }
    return {};
}

Cause readerCause(const QImageReader &reader)
{
    switch (reader.error()) {
    case QImageReader::UnsupportedFormatError:
        return causes::unsupportedVariant();
    case QImageReader::InvalidDataError:
        return causes::damaged();
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
    case QImageReader::UnknownError:
        break;
    }
    return causes::damaged();
}

} // namespace

ReadResult readWithQt(Bytes file, const char *format, const ReadOptions &options)
{
    // The limit is process-wide; set once, so that loads on several threads do not race on it.
    // It only backs up the size check below, which refuses larger pictures from the header.
    static const bool limitSet = [] {
        QImageReader::setAllocationLimit(int(WindowLimits.maxArea * 4 / (1024 * 1024)) + 1);
        return true;
    }();
    Q_UNUSED(limitSet);

    const QByteArrayView name(format);
    Cause refused;
    if (name == "xbm")
        refused = checkXbm(file);
    else if (name == "xpm")
        refused = checkXpm(file);
    if (!refused.isEmpty())
        return {{}, refused};

    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    if (const QSize declared = reader.size(); declared.isValid())
        if (const Cause tooLarge = sizeRefusal(declared.width(), declared.height(), options.limits);
            !tooLarge.isEmpty())
            return {{}, tooLarge};
    QImage image;
    if (!reader.read(&image))
        return {{}, readerCause(reader)};
    if (image.isNull())
        return {{}, causes::damaged()};
    if (const Cause tooLarge = sizeRefusal(image.width(), image.height(), options.limits); !tooLarge.isEmpty())
        return {{}, tooLarge};
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
