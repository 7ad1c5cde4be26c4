#include "options.h"

#include "formats.h"
#include "twips.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace picunite::cli {

namespace {

constexpr int MaxJobs = 1024;

enum class Key {
    Stamp,
    Stamps,
    Output,
    OutDir,
    JobsFile,
    Mode,
    At,
    Twips,
    Format,
    Jobs,
    Sync,
    SkipExisting,
    Shard,
    Report,
    Quiet,
    Help,
    Version,
};

// One row per option: its names (one letter for the short form), and the name of its value, or
// none for a switch. The help text lists them in its own words (helpText).
struct OptionRow
{
    Key key;
    QStringList names;
    const char *valueName; // nullptr: a switch
};

const QList<OptionRow> &optionTable()
{
    static const QList<OptionRow> table = {
        {Key::Stamp, {"stamp"}, "FG@X,Y[:MODE]"},
        {Key::Stamps, {"stamps"}, "FILE"},
        {Key::Output, {"o", "output"}, "FILE"},
        {Key::OutDir, {"out-dir"}, "DIR"},
        {Key::JobsFile, {"jobs-file"}, "FILE"},
        {Key::Mode, {"m", "mode"}, "MODE"},
        {Key::At, {"at"}, "X,Y"},
        {Key::Twips, {"twips"}, nullptr},
        {Key::Format, {"f", "format"}, "FMT"},
        {Key::Jobs, {"j", "jobs"}, "N"},
        {Key::Sync, {"sync"}, nullptr},
        {Key::SkipExisting, {"skip-existing"}, nullptr},
        {Key::Shard, {"shard"}, "K/N"},
        {Key::Report, {"report"}, "FILE"},
        {Key::Quiet, {"q", "quiet"}, nullptr},
        {Key::Help, {"h", "help"}, nullptr},
        {Key::Version, {"version"}, nullptr},
    };
    return table;
}

// Whole decimal integers only: "+3", "-12"; no spaces, no hex, no fractions.
std::optional<int> parseInt(const QString &text)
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

QString quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// An unknown option as the user typed it: QCommandLineParser gives the name without its dashes.
QString typedForm(const QString &name, const QStringList &args)
{
    QString longForm = QStringLiteral("--") + name;
    for (const QString &word : args)
        if (word == longForm || word.startsWith(longForm + QLatin1Char('=')))
            return longForm;
    return QStringLiteral("-") + name;
}

// QCommandLineParser's own error texts are English and not ours; the two kinds it reports besides
// unknown options are put in the run's language.
QString usageErrorFrom(const QCommandLineParser &parser, const QStringList &args)
{
    if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty())
        return Text::tr("unknown option %1").arg(quoted(typedForm(unknown.first(), args)));
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    QString text = parser.errorText();
    if (const auto m = missing.match(text); m.hasMatch())
        return Text::tr("option %1 needs a value").arg(quoted(m.captured(1)));
    if (const auto m = unexpected.match(text); m.hasMatch())
        return Text::tr("option %1 takes no value").arg(quoted(m.captured(1)));
    return text;
}

class Reader
{
public:
    Reader(const QCommandLineParser &parser, int defaultJobs)
        : m_parser(parser)
    {
        m_options.jobs = std::max(1, defaultJobs);
    }

    ParseResult run()
    {
        for (const OptionRow &row : optionTable()) {
            const QString &name = row.names.last();
            if (m_parser.isSet(name))
                apply(row.key, row.valueName ? m_parser.value(name) : QString());
        }
        if (m_error.isEmpty())
            finish(m_parser.positionalArguments());
        return {m_options, m_error};
    }

private:
    void apply(Key key, const QString &value)
    {
        Options &o = m_options;
        switch (key) {
        case Key::Output:
            if (value.isEmpty())
                fail(Text::tr("empty output name"));
            o.output = value;
            break;
        case Key::OutDir:
            if (value.isEmpty())
                fail(Text::tr("empty output folder name"));
            o.outDir = value;
            break;
        case Key::JobsFile:
            if (value.isEmpty())
                fail(Text::tr("empty job list name"));
            o.jobsFile = value;
            break;
        case Key::Mode:
            if (const auto op = parseMode(value))
                o.op = *op;
            else
                fail(Text::tr("unknown mode %1 (and, xor or cover)").arg(quoted(value)));
            break;
        case Key::At:
            if (const auto at = parseOffset(value))
                o.at = *at;
            else
                fail(Text::tr("--at needs X,Y as two whole numbers, not %1").arg(quoted(value)));
            break;
        case Key::Twips:
            o.twips = true;
            break;
        case Key::Format: {
            const QByteArray format = value.toLower().toLatin1();
            if (imagefiles::writerNamed(format))
                o.format = format;
            else
                fail(Text::tr("unknown output format %1 (one of: %2)")
                         .arg(quoted(value), imagefiles::writtenSuffixes().join(QLatin1String(", "))));
            break;
        }
        case Key::Jobs: {
            const auto jobs = parseInt(value);
            if (jobs && *jobs >= 1 && *jobs <= MaxJobs)
                o.jobs = *jobs;
            else
                fail(Text::tr("--jobs needs a whole number from 1 to %1, not %2").arg(MaxJobs).arg(quoted(value)));
            break;
        }
        case Key::Stamp:
            o.stamps = m_parser.values(QStringLiteral("stamp")); // repeatable, in order
            break;
        case Key::Stamps:
            o.stampsFile = value;
            break;
        case Key::Sync:
            o.sync = true;
            break;
        case Key::SkipExisting:
            o.skipExisting = true;
            break;
        case Key::Shard: {
            const QStringList parts = value.split(QLatin1Char('/'));
            const auto k = parts.size() == 2 ? parseInt(parts[0]) : std::nullopt;
            const auto n = parts.size() == 2 ? parseInt(parts[1]) : std::nullopt;
            if (k && n && *n >= 1 && *k >= 1 && *k <= *n) {
                o.shardIndex = *k;
                o.shardCount = *n;
            } else {
                fail(Text::tr("--shard needs K/N with 1 <= K <= N, not %1").arg(quoted(value)));
            }
            break;
        }
        case Key::Report:
            if (value.isEmpty())
                fail(Text::tr("empty report name"));
            o.report = value;
            break;
        case Key::Quiet:
            o.quiet = true;
            break;
        case Key::Help:
            o.help = true;
            break;
        case Key::Version:
            o.version = true;
            break;
        }
    }

    void finish(QStringList files)
    {
        Options &o = m_options;
        if (!o.jobsFile.isEmpty()) {
            if (!files.isEmpty())
                fail(Text::tr("--jobs-file takes every job from the list: no FOREGROUND or BACKGROUND on the "
                              "command line (%1)")
                         .arg(quoted(files.first())));
            else if (!o.output.isEmpty() || !o.outDir.isEmpty())
                fail(Text::tr("--jobs-file names each output in the list: no -o or --out-dir"));
            return;
        }
        const bool stamping = !o.stamps.isEmpty() || !o.stampsFile.isEmpty();
        if (stamping && files.isEmpty()) {
            fail(Text::tr("no BACKGROUND given"));
            return;
        }
        if (files.size() < 2 && !stamping) {
            fail(files.isEmpty() ? Text::tr("no FOREGROUND and BACKGROUND given") : Text::tr("no BACKGROUND given"));
            return;
        }
        if (!stamping)
            o.foreground = files.takeFirst();
        o.backgrounds = files;
        if (o.output.isEmpty() && o.outDir.isEmpty())
            fail(Text::tr("no output: give -o OUTPUT, --out-dir DIR or --jobs-file FILE"));
        else if (!o.output.isEmpty() && !o.outDir.isEmpty())
            fail(Text::tr("give either -o or --out-dir, not both"));
        else if (!o.output.isEmpty() && o.backgrounds.size() > 1)
            fail(Text::tr("-o writes one output, but %1 backgrounds were given: use --out-dir DIR")
                     .arg(o.backgrounds.size()));
    }

    void fail(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = message;
    }

    const QCommandLineParser &m_parser;
    Options m_options;
    QString m_error;
};

} // namespace

QPoint Options::toPixels(QPoint given) const
{
    if (!twips)
        return given;
    return QPoint(twipsToPixels(given.x()), twipsToPixels(given.y()));
}

std::optional<RasterOp> parseMode(const QString &text)
{
    const QString mode = text.toLower();
    if (mode == QLatin1String("and"))
        return RasterOp::SrcAnd;
    if (mode == QLatin1String("xor"))
        return RasterOp::SrcInvert;
    if (mode == QLatin1String("cover"))
        return RasterOp::SrcCopy;
    return std::nullopt;
}

std::optional<QPoint> parseOffset(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    const auto x = parts.size() == 2 ? parseInt(parts[0]) : std::nullopt;
    const auto y = parts.size() == 2 ? parseInt(parts[1]) : std::nullopt;
    if (!x || !y)
        return std::nullopt;
    return QPoint(*x, *y);
}

ParseResult parseArguments(const QStringList &arguments, int defaultJobs)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    for (const OptionRow &row : optionTable()) {
        QCommandLineOption option(row.names);
        if (row.valueName)
            option.setValueName(QString::fromLatin1(row.valueName));
        parser.addOption(option);
    }
    // The parser reads the first word as the program's name.
    const bool parsed = parser.parse(QStringList{QStringLiteral("picunite-cli")} + arguments);
    // Whatever else is wrong, a help or version request is answered ("-xh" shows the help).
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"))) {
        ParseResult result;
        result.options.help = parser.isSet(QStringLiteral("help"));
        result.options.version = !result.options.help;
        return result;
    }
    if (!parsed)
        return {Options{}, usageErrorFrom(parser, arguments)};
    return Reader(parser, defaultJobs).run();
}

QString suffixForFormat(const QByteArray &format)
{
    return QString::fromLatin1(format).toLower();
}

QString versionText()
{
    return QStringLiteral("picunite-cli " PICUNITE_VERSION "\n");
}

QString helpText()
{
    return Text::tr("Usage: picunite-cli [options] FOREGROUND BACKGROUND -o OUTPUT\n"
                    "       picunite-cli [options] FOREGROUND BACKGROUND... --out-dir DIR\n"
                    "       picunite-cli [options] --jobs-file FILE|-\n"
                    "\n"
                    "Paints FOREGROUND onto each BACKGROUND, as picunite's window does, and writes the result\n"
                    "the background's size: a 24-bit BMP unless -f names another format.\n"
                    "\n"
                    "Options (before, between or after the file names; after -- every word is a file name):\n"
                    "  -o, --output FILE   write the one result to FILE, whatever its name ends in\n"
                    "      --out-dir DIR   write one result per background into DIR, named after the\n"
                    "                      background with the format's suffix (a.png -> DIR/a.bmp); DIR and\n"
                    "                      its parents are created when missing, as mkdir -p does\n"
                    "      --jobs-file FILE  read the jobs from FILE (- for standard input): one a line,\n"
                    "                      FOREGROUND<tab>BACKGROUND<tab>OUTPUT[<tab>MODE[<tab>X,Y]];\n"
                    "                      lines starting with # and blank lines are skipped; the options\n"
                    "                      below give what a line leaves out; every line is checked before\n"
                    "                      any job runs\n"
                    "  -m, --mode MODE     and (default), xor or cover: bitwise on the colour bits\n"
                    "      --at X,Y        the foreground's top-left corner in pixels of the background\n"
                    "                      (default 0,0; negative values allowed; clipped on every side)\n"
                    "      --twips         read every offset in twips, as the window's sliders: 15 to a\n"
                    "                      pixel, to the nearest one (floor((t + 7) / 15))\n"
                    "  -f, --format FMT    %1 (bmp by default)\n"
                    "  -j, --jobs N        jobs in parallel (default: the number of cores)\n"
                    "      --sync          flush new outputs to the disk before they are named too\n"
                    "      --skip-existing skip a job whose output exists and is not older than its inputs\n"
                    "      --shard K/N     run only the K-th of N shares of the jobs: those whose index i\n"
                    "                      (from 0, in the order given) has i mod N = K - 1\n"
                    "      --report FILE   write one JSON object per job to FILE (JSON Lines)\n"
                    "  -q, --quiet         no progress bar\n"
                    "  -h, --help          show this help\n"
                    "      --version       show the version\n"
                    "\n"
                    "A background with transparency is drawn over the panes' back colour RGB(240, 240, 240).\n"
                    "An output that would replace one of the inputs is refused.\n"
                    "\n"
                    "Files are written whole or not at all: each output goes to a hidden file beside it\n"
                    "(.NAME.picunite-XXXXXX) that is renamed over NAME once complete. An output that replaces\n"
                    "an existing file is always flushed to the disk before the rename, so the old file is\n"
                    "never lost; a new one only with --sync. A leftover .NAME.picunite-XXXXXX comes from a run\n"
                    "killed between writing and renaming: it is complete, and safe to delete.\n"
                    "\n"
                    "Exit status: 0 when every output was written or skipped, 1 when any failed (each named\n"
                    "on standard error), 2 for a usage error.\n")
               .arg(imagefiles::writtenSuffixes().join(QLatin1String(", ")))
        + Text::tr("\n"
                   "Many foregrounds in one pass (every file named is then a BACKGROUND):\n"
                   "      --stamp FG@X,Y[:MODE]  paint FG with its top-left corner at X,Y (pixels) by MODE\n"
                   "                      (default: --mode); repeatable, painted in the order given\n"
                   "      --stamps FILE   more stamps, one a line: FILE, X, Y[, MODE] separated by commas\n"
                   "                      or tabs; a relative FILE is taken from the list's folder\n"
                   "\n"
                   "BMP and PNG backgrounds (uncompressed BMP, non-interlaced PNG) of any size up to\n"
                   "2147483647 pixels a side are read, painted and written in bands of rows when the\n"
                   "output is BMP or PNG, so memory grows with the width alone; other pictures are held\n"
                   "whole, up to 16384 pixels a side. A BMP result past 4 GiB is refused: use -f png.\n")
        + Text::tr("\nPictures are recognised by their content (TGA, which has no signature, by its suffix):\n%1.\n")
              .arg(imagefiles::readFormatLabels().join(QLatin1String(", ")));
}

} // namespace picunite::cli
