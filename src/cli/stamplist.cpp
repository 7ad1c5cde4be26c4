/*
 * Turns stamp descriptions into Stamp values, from one argument (parseStamp) or from a list file
 * with one stamp per line (readStampList, through readStampLine). Each parser returns an empty
 * string on success and otherwise a sentence saying what is wrong, leaving the caller's stamps
 * untouched. Mode and anchor fall back to the defaults in the options, which also convert the
 * position to pixels. File names in a list are resolved against the list's own folder, while a
 * name in an argument is kept as given.
 */
#include "cli/streaming.h"

#include "cli/options.h"
#include "cli/progress.h"
#include "imagefiles/core/causes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cerrno>
#include <optional>

namespace picunite::cli {

namespace {

QString named(const QString &file)
{
    return displayName(file);
}

// One line of a stamp list, its line end cut: a stamp in `stamp`, nothing for a blank line or a
// comment, or what is wrong with it.
QString readStampLine(const QByteArray &bytes, const Options &defaults, const QDir &folder, std::optional<Stamp> &stamp)
{
    // UTF-8 only, as the job list: a byte-order mark of UTF-16 is not text here.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs when its result is assigned to a QString, so hasError() means something
    // only after this line.
    const QString text = decoder(bytes);
    if (decoder.hasError() || text.contains(QChar(0)))
        return Text::tr("not UTF-8 text");
    // Used only to spot blank lines and comments. The fields are split from the untrimmed text, so
    // a leading tab yields an empty FILE and is refused instead of shifting X into its place.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return {};
    // One tab anywhere makes tabs the separator, which lets a file name hold commas. In "a.png,
    // 10, 20, , center" the fourth field is empty, so the mode stays the default while the anchor
    // is set.
    QStringList fields = text.split(text.contains(QLatin1Char('\t')) ? QLatin1Char('\t') : QLatin1Char(','));
    for (QString &field : fields)
        field = field.trimmed();
    if (fields.size() < 3 || fields.size() > 5 || fields[0].isEmpty())
        return Text::tr("expected FILE, X, Y and an optional MODE and ANCHOR");
    const std::optional<int> x = parseWhole(fields[1]);
    const std::optional<int> y = parseWhole(fields[2]);
    if (!x || !y)
        return Text::tr("X and Y must be whole numbers");
    RasterOp op = defaults.op;
    if (fields.size() >= 4 && !fields[3].isEmpty()) {
        const std::optional<RasterOp> mode = parseMode(fields[3]);
        if (!mode)
            return Text::tr("unknown mode %1 (and, xor or cover)").arg(fields[3]);
        op = *mode;
    }
    Anchor anchor = defaults.anchor;
    if (fields.size() == 5 && !fields[4].isEmpty()) {
        const std::optional<Anchor> named = parseAnchor(fields[4]);
        if (!named)
            return Text::tr("unknown anchor %1 (nw, n, ne, w, center, e, sw, s or se)").arg(fields[4]);
        anchor = *named;
    }
    // filePath() leaves an absolute name as it is and puts the list's folder before a relative
    // one.
    stamp = Stamp{folder.filePath(fields[0]), defaults.toPixels(QPoint(*x, *y)), op, anchor};
    return {};
}

} // namespace

QString parseStamp(const QString &text, const Options &defaults, Stamp &stamp)
{
    const qsizetype split = text.lastIndexOf(QLatin1Char('@'));
    const auto expected
        = [&] { return Text::tr("stamp %1: expected FILE@X,Y[:MODE] or FILE@POS+X+Y[:MODE]").arg(text); };
    if (split <= 0)
        return expected();
    QString place = text.mid(split + 1);
    RasterOp op = defaults.op;
    // Searched for after the @ only, so a colon in the file name is not taken for the mode. The
    // mode is cut off before the position is matched, as the pattern admits no colon.
    if (const qsizetype colon = place.indexOf(QLatin1Char(':')); colon >= 0) {
        const std::optional<RasterOp> named = parseMode(place.mid(colon + 1));
        if (!named)
            return Text::tr("stamp %1: unknown mode %2 (and, xor or cover)").arg(text, place.mid(colon + 1));
        op = *named;
        place.truncate(colon);
    }
    Anchor anchor = defaults.anchor;
    // Stays 0,0 when only an anchor is given, as in "a.png@se".
    QPoint at;
    // POS, POS+X+Y or +X+Y, as ImageMagick writes a geometry's offset; or X,Y.
    static const QRegularExpression geometry(QStringLiteral("^([A-Za-z]*)(?:([+-][0-9]+)([+-][0-9]+))?$"));
    // The pattern also matches an empty string, hence the second test. For "a.png@ne+10-5:xor" the
    // place left is "ne+10-5", giving anchor ne and the point 10,-5.
    if (const QRegularExpressionMatch m = geometry.match(place); m.hasMatch() && !place.isEmpty()) {
        if (!m.captured(1).isEmpty()) {
            const std::optional<Anchor> named = parseAnchor(m.captured(1));
            if (!named)
                return Text::tr("stamp %1: unknown anchor %2 (nw, n, ne, w, center, e, sw, s or se)")
                    .arg(text, m.captured(1));
            anchor = *named;
        }
        if (m.hasCaptured(2)) {
            const std::optional<int> x = parseWhole(m.captured(2));
            const std::optional<int> y = parseWhole(m.captured(3));
            // The pattern sets no limit on the digits, so a match may still be too large for an
            // int.
            if (!x || !y)
                return expected();
            at = QPoint(*x, *y);
        }
    } else if (const std::optional<QPoint> xy = parseOffset(place)) {
        at = *xy;
    } else {
        return expected();
    }
    stamp = Stamp{text.left(split), defaults.toPixels(at), op, anchor};
    return {};
}

QString readStampList(const QString &listFile, const Options &defaults, std::vector<Stamp> &into, QStringList *faults)
{
    QFile file(listFile);
    const QFileInfo info(listFile);
    // A folder and a missing file are told apart before opening, so their causes do not depend on
    // the error number an open leaves.
    if (info.isDir())
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::isFolder().text());
    if (!info.exists())
        return Text::tr("cannot read stamp list %1: %2")
            .arg(named(listFile), imagefiles::causes::system(ENOENT).text());
    if (!file.open(QIODevice::ReadOnly))
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::system(errno).text());
    const QDir folder = info.absoluteDir();
    std::vector<Stamp> stamps;
    QStringList found; // the first MaxStampListFaults faults
    qsizetype more = 0;
    // Blank lines and comments count too, so the numbers in messages match the file.
    for (int line = 1; !file.atEnd(); ++line) {
        QByteArray bytes = file.readLine();
        // The newline goes first and then a carriage return, so both kinds of line end work, as
        // does a last line with none.
        if (bytes.endsWith('\n'))
            bytes.chop(1);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        // Every line is read: each faulty one is named, up to a bound, and the rest counted.
        const auto fault = [&](const QString &what) {
            if (found.size() < MaxStampListFaults)
                found << Text::tr("stamp list %1, line %2: %3").arg(named(listFile)).arg(line).arg(what);
            else
                ++more;
        };
        std::optional<Stamp> stamp;
        // Three outcomes: a fault, a stamp, or neither for a blank line or comment, which is
        // passed over.
        if (const QString what = readStampLine(bytes, defaults, folder, stamp); !what.isEmpty())
            fault(what);
        else if (stamp)
            stamps.push_back(*stamp);
    }
    // Checked before the faults, since a read error also ends the input early and a list cut short
    // must not be taken as complete.
    if (file.error() != QFile::NoError)
        return Text::tr("cannot read stamp list %1: %2").arg(named(listFile), imagefiles::causes::system(EIO).text());
    if (!found.isEmpty()) {
        // With a fault list given, the first fault is both in that list and returned, so a caller
        // printing both would say it twice.
        if (faults) {
            *faults << found;
            if (more > 0)
                *faults << Text::tr("and %1 more lines with faults").arg(more);
        }
        return found.first();
    }
    // Reached only when every line was good, so the caller gets the whole list, after the stamps
    // it already had, or nothing.
    into.insert(into.end(), stamps.begin(), stamps.end());
    return {};
}

} // namespace picunite::cli
