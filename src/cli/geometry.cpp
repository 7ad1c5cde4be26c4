#include "cli/options.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

// How and where a foreground goes: the words of modes, anchors and offsets, placed as
// ImageMagick's -gravity and -geometry place a picture.
namespace picunite::cli {

std::optional<int> parseWhole(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]{1,10}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

std::optional<RasterOp> parseMode(const QString &text)
{
    // Exact words: a list's fields are trimmed by the list's reader, not here.
    const QString mode = text.toLower();
    if (mode == QLatin1String("and"))
        return RasterOp::SrcAnd;
    if (mode == QLatin1String("xor"))
        return RasterOp::SrcInvert;
    if (mode == QLatin1String("cover"))
        return RasterOp::SrcCopy;
    return std::nullopt;
}

std::optional<Anchor> parseAnchor(const QString &text)
{
    static const QHash<QString, Anchor> names = {
        {QStringLiteral("nw"), Anchor::NorthWest},
        {QStringLiteral("northwest"), Anchor::NorthWest},
        {QStringLiteral("n"), Anchor::North},
        {QStringLiteral("north"), Anchor::North},
        {QStringLiteral("ne"), Anchor::NorthEast},
        {QStringLiteral("northeast"), Anchor::NorthEast},
        {QStringLiteral("w"), Anchor::West},
        {QStringLiteral("west"), Anchor::West},
        {QStringLiteral("c"), Anchor::Center},
        {QStringLiteral("center"), Anchor::Center},
        {QStringLiteral("centre"), Anchor::Center},
        {QStringLiteral("e"), Anchor::East},
        {QStringLiteral("east"), Anchor::East},
        {QStringLiteral("sw"), Anchor::SouthWest},
        {QStringLiteral("southwest"), Anchor::SouthWest},
        {QStringLiteral("s"), Anchor::South},
        {QStringLiteral("south"), Anchor::South},
        {QStringLiteral("se"), Anchor::SouthEast},
        {QStringLiteral("southeast"), Anchor::SouthEast},
    };
    const auto it = names.constFind(text.toLower());
    if (it == names.constEnd())
        return std::nullopt;
    return *it;
}

QPoint placedAt(QSize canvas, QSize picture, QPoint at, Anchor anchor)
{
    // 64-bit, then clamped: a far offset from the far side must not wrap.
    const auto along = [](qint64 canvas, qint64 picture, qint64 offset, int side) {
        const qint64 start = side == 0 ? offset
            : side == 1                ? canvas / 2 - picture / 2 + offset
                                       : canvas - picture - offset;
        return int(std::clamp<qint64>(start, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    const int column = int(anchor) % 3; // west, middle, east
    const int row = int(anchor) / 3; // north, middle, south
    return QPoint(
        along(canvas.width(), picture.width(), at.x(), column), along(canvas.height(), picture.height(), at.y(), row));
}

bool needsHeight(Anchor anchor)
{
    return int(anchor) / 3 != 0;
}

std::optional<QPoint> parseOffset(const QString &text)
{
    // ImageMagick's offset: each number after its sign, which says the direction (inward from
    // the anchor for '+'), as -gravity with -geometry places a picture.
    static const QRegularExpression geometry(QStringLiteral("^([+-][0-9]+)([+-][0-9]+)$"));
    if (const QRegularExpressionMatch m = geometry.match(text); m.hasMatch()) {
        const auto x = parseWhole(m.captured(1));
        const auto y = parseWhole(m.captured(2));
        if (!x || !y)
            return std::nullopt;
        return QPoint(*x, *y);
    }
    const QStringList parts = text.split(QLatin1Char(','));
    const auto x = parts.size() == 2 ? parseWhole(parts[0]) : std::nullopt;
    const auto y = parts.size() == 2 ? parseWhole(parts[1]) : std::nullopt;
    if (!x || !y)
        return std::nullopt;
    return QPoint(*x, *y);
}

} // namespace picunite::cli
