/*
 * Turns the words of the command line into an Options value and a list of every fault found in
 * them. parseArguments() first rewrites some near-miss words, then lets QCommandLineParser split
 * the line by the option table, and finally has a Reader check each value and how the options fit
 * together. Faults are collected rather than ending the parse, so one run can report them all. The
 * functions after it work out formats, suffixes and write settings from finished options, and the
 * last part holds the help text.
 */
#include "cli/options.h"

#include "imagefiles/formats.h"
#include "picturebox/twips.h"

#include <QCommandLineParser>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace picunite::cli {

namespace {

// Identifies a row of the option table for the switch in Reader::apply(). A new option needs a key
// here, a row in optionTable() and a case in apply(); without the case it would be accepted and
// have no effect.
enum class Key {
    Stamp,
    Stamps,
    Output,
    OutDir,
    JobsFile,
    Mode,
    At,
    Anchor,
    Twips,
    Format,
    Quality,
    Jobs,
    Sync,
    SkipExisting,
    Shard,
    Report,
    Quiet,
    Help,
    Version,
    // What outputs keep and how they are packed (applyEncoding).
    Strip,
    Subsample,
    Compression,
};

// One row per option: its names (one letter for the short form), and the name of its value, or
// none for a switch. The help text lists them in its own words (helpText).
struct OptionRow
{
    Key key;
    // The long name comes last: Reader::run() looks options up by names.last().
    QStringList names;
    // Also decides how a line is split: valueFollows() and the parser take the next word as a
    // value only when this is set.
    const char *valueName; // nullptr: a switch
};

// Built once and shared by the parser's setup, the word scan in closeMisses() and Reader::run(),
// so the three cannot disagree on an option. The order of the rows is the order in which faults of
// values are reported.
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
        {Key::Anchor, {"anchor"}, "POS"},
        {Key::Twips, {"twips"}, nullptr},
        {Key::Format, {"f", "format"}, "FMT"},
        {Key::Quality, {"quality"}, "N"},
        {Key::Jobs, {"j", "jobs"}, "N"},
        {Key::Sync, {"sync"}, nullptr},
        {Key::SkipExisting, {"skip-existing"}, nullptr},
        {Key::Shard, {"shard"}, "K/N"},
        {Key::Report, {"report"}, "FILE"},
        {Key::Quiet, {"q", "quiet"}, nullptr},
        {Key::Help, {"h", "help"}, nullptr},
        {Key::Version, {"version"}, nullptr},
        {Key::Strip, {"strip"}, nullptr},
        {Key::Subsample, {"subsample"}, "auto|on|off"},
        {Key::Compression, {"compression"}, "N"},
    };
    return table;
}

std::optional<int> parseInt(const QString &text)
{
    return parseWhole(text);
}

// Puts the text between quotes as it stands, without escaping quotes inside it.
QString quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// An unknown option as the user typed it: QCommandLineParser gives the name without its dashes.
QString typedForm(const QString &name, const QStringList &args)
{
    // For "--colour=red" the parser reports "colour", and the word starting with "--colour=" shows
    // that two dashes were typed. An "x" out of "-qx" matches no long word and is shown as "-x".
    QString longForm = QStringLiteral("--") + name;
    for (const QString &word : args)
        if (word == longForm || word.startsWith(longForm + QLatin1Char('=')))
            return longForm;
    return QStringLiteral("-") + name;
}

// QCommandLineParser's own error texts are English and not ours; the two kinds it reports besides
// unknown options are put in the run's language. It reads on past an error: every unknown option
// is named, and the last value missing or unexpected.
QStringList usageErrorsFrom(const QCommandLineParser &parser, const QStringList &args)
{
    QStringList errors;
    for (const QString &unknown : parser.unknownOptionNames())
        errors << Text::tr("unknown option %1").arg(quoted(typedForm(unknown, args)));
    // These patterns follow the wording of Qt's own messages. Should a text match neither, the
    // last branch below still reports it as it is, unless unknown options have been named already.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    // The parser gives only one error text, while unknownOptionNames() gives a list. With unknown
    // options alone this text is about one of them, which is why it is dropped when `errors` is
    // not empty.
    const QString text = parser.errorText();
    if (const auto m = missing.match(text); m.hasMatch())
        errors << Text::tr("option %1 needs a value").arg(quoted(m.captured(1)));
    else if (const auto m = unexpected.match(text); m.hasMatch())
        errors << Text::tr("option %1 takes no value").arg(quoted(m.captured(1)));
    else if (errors.isEmpty())
        errors << text;
    return errors;
}

// The row whose names include `name` (a letter for a short option); null when none does.
const OptionRow *rowNamed(QStringView name)
{
    // Names are compared whole and with case, so "output=x" matches no row. valueFollows() relies
    // on that to see that a joined value needs no further word.
    for (const OptionRow &row : optionTable())
        if (row.names.contains(name))
            return &row;
    return nullptr;
}

// Whether the word after `word` is its value: a long option that takes one, not joined by '=',
// or a run of short letters whose last takes one ("-qo FILE").
bool valueFollows(const QString &word)
{
    if (word.startsWith(QLatin1String("--"))) {
        // "--output" finds its row and takes the next word; "--output=a.png" finds none and does
        // not.
        const OptionRow *row = rowNamed(QStringView(word).sliced(2));
        return row && row->valueName;
    }
    // A lone "-" stands for standard input or output and is no option.
    if (!word.startsWith(QLatin1Char('-')) || word.size() < 2)
        return false;
    for (qsizetype i = 1; i < word.size(); ++i) {
        const OptionRow *row = rowNamed(QStringView(word).sliced(i, 1));
        if (!row)
            return false;
        // The first letter that takes a value ends the run: in "-oq" the "q" is the value of "o",
        // so the next word is not. In "-qo" the "o" is last, so the next word is its value.
        if (row->valueName)
            return i == word.size() - 1;
    }
    return false;
}

// Words that ImageMagick's users type and that name nothing here: -gravity and -geometry (one
// dash or two), and --at with X and Y as two words. Each is refused with the form meant, and
// stands as that form for the rest of the parse, so that the rest of the line is checked too.
QStringList closeMisses(QStringList &args)
{
    // Two results are built side by side: the messages to show, and the line as it is to be
    // parsed. `args` is replaced by the latter at the end.
    QStringList hints;
    QStringList mended;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString word = args[i];
        // After "--" every word is a file name, so the rest is copied untouched, "--" included.
        if (word == QLatin1String("--")) {
            mended += args.mid(i);
            break;
        }
        // Drops one dash or two, so "-gravity=se" and "--gravity" both give the name "gravity".
        // For a word without dashes the result means nothing, and the tests below look at the
        // word's own start before they use it.
        const QString bare = word.mid(word.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = bare.section(QLatin1Char('='), 0, 0);
        const bool joined = bare.contains(QLatin1Char('='));
        const bool hasNext = i + 1 < args.size();
        if (word.startsWith(QLatin1Char('-'))
            && (name == QLatin1String("gravity") || name == QLatin1String("geometry"))) {
            const bool gravity = name == QLatin1String("gravity");
            // The value is what follows '=', or else the next word, or nothing at the end of the
            // line.
            const QString value = joined ? bare.section(QLatin1Char('='), 1) : hasNext ? args[i + 1] : QString();
            // Without a value the hint shows a pattern to fill in, such as "--anchor POS".
            const QString shown = value.isEmpty() ? QString::fromLatin1(gravity ? "POS" : "+X+Y") : value;
            hints << (gravity ? Text::tr("unknown option %1: give --anchor %2, which places --at as ImageMagick's "
                                         "-gravity does")
                                    .arg(quoted(word.section(QLatin1Char('='), 0, 0)), shown)
                              : Text::tr("unknown option %1: give --at %2, the offset as ImageMagick's -geometry "
                                         "writes it")
                                    .arg(quoted(word.section(QLatin1Char('='), 0, 0)), shown));
            // With no value at all nothing is put in its place, so the parser does not add a
            // second complaint about a missing value.
            if (joined || hasNext)
                mended << QString::fromLatin1(gravity ? "--anchor" : "--at") << value;
            // Steps over the value when it was a word of its own: for "-gravity se" the loop goes
            // on after "se".
            i += joined || !hasNext ? 0 : 1;
            continue;
        }
        if (word == QLatin1String("--at") || word.startsWith(QLatin1String("--at="))) {
            // Where Y would stand: "--at=10 20" has it right after the option, "--at 10 20" one
            // word further.
            const qsizetype yAt = joined ? i + 1 : i + 2;
            const QString x = joined ? word.mid(5) : hasNext ? args[i + 1] : QString();
            // Both must be whole numbers, so "--at 10,20 bg.png" is left alone: "10,20" is not
            // one. "--at 10 20" goes on as "--at" and "10,20".
            if (yAt < args.size() && parseWhole(x) && parseWhole(args[yAt])) {
                const QString meant = x + QLatin1Char(',') + args[yAt];
                hints << Text::tr("--at takes X and Y in one word: give --at %1").arg(meant);
                mended << QStringLiteral("--at") << meant;
                // Leaves `i` on the Y word, and the loop's own step then moves past it.
                i = yAt;
                continue;
            }
        }
        mended << word;
        // Copies an option's value without examining it, so a value that looks like an option is
        // not rewritten: in "--report -gravity" the second word is a file name.
        if (valueFollows(word) && hasNext)
            mended << args[++i];
    }
    args = mended;
    return hints;
}

// Fills the options from a parsed line and collects the faults. It is used once: construct it,
// call run(), and take the result. The checks of how options go together read what apply() and
// finish() have stored, so they come last.
class Reader
{
public:
    // `errors` holds what was found before this step, and it stays ahead of the faults added here.
    Reader(const QCommandLineParser &parser, int defaultJobs, QStringList errors)
        : m_parser(parser)
        , m_maxJobs(std::max(MaxJobs, defaultJobs))
        , m_errors(std::move(errors))
    {
        // The default used without -j, raised to 1 so that a count of zero or less still gives one
        // job.
        m_options.jobs = std::max(1, defaultJobs);
    }

    // Every option's value is checked; the files and how options go together only when the
    // words were told apart.
    ParseResult run(bool understood)
    {
        // Goes through the table rather than the command line, so options are applied in the
        // table's order. When one is repeated, value() gives its last value.
        for (const OptionRow &row : optionTable()) {
            // Either name of an option would find it. Using the long one also suits rows that have
            // no short form.
            const QString &name = row.names.last();
            // An option whose value is missing is named already.
            if (m_parser.isSet(name) && (understood || !row.valueName || !m_parser.value(name).isEmpty()))
                apply(row.key, row.valueName ? m_parser.value(name) : QString());
        }
        if (understood) {
            finish(m_parser.positionalArguments());
            checkStandardInput();
            checkOnlySuffix();
            checkEncoding();
        }
        // The second member is the first fault, or an empty string when there is none.
        return {m_options, m_errors.value(0), m_errors, understood};
    }

private:
    // Stores one option's value. A faulty value adds a message and parsing goes on, so that later
    // options are checked as well. `value` is empty for a switch.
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
        case Key::At:
        case Key::Anchor:
            applyPlacement(key, value);
            break;
        case Key::Twips:
            o.twips = true;
            break;
        case Key::Format:
            applyFormat(value);
            break;
        case Key::Jobs:
            applyJobs(value);
            break;
        case Key::Stamp:
            // Reads the whole list from the parser, because `value` holds only the last --stamp.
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
        case Key::Shard:
            applyShard(value);
            break;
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
        case Key::Quality:
        case Key::Strip:
        case Key::Subsample:
        case Key::Compression:
            applyEncoding(key, value);
            break;
        }
    }

    // The three options that say how and where the foreground is painted. A value that cannot be
    // read leaves the field as it was, so the later checks still have something to work on.
    void applyPlacement(Key key, const QString &value)
    {
        Options &o = m_options;
        if (key == Key::Mode) {
            if (const auto op = parseMode(value))
                o.op = *op;
            else
                fail(Text::tr("unknown mode %1 (and, xor or cover)").arg(quoted(value)));
        } else if (key == Key::At) {
            // Both notations end as one point: "7,-3" and "+7-3" are the same offset. With --twips
            // it is stored in twips, and Options::toPixels() converts it.
            if (const auto at = parseOffset(value))
                o.at = *at;
            else
                fail(Text::tr("--at needs X,Y or +X+Y, each a whole number, not %1").arg(quoted(value)));
        } else if (key == Key::Anchor) {
            if (const auto anchor = parseAnchor(value))
                o.anchor = *anchor;
            else
                fail(Text::tr("unknown anchor %1 (nw, n, ne, w, center, e, sw, s or se)").arg(quoted(value)));
        }
    }

    // Stores the name from the format table, not the word that was typed, since later comparisons
    // such as format == "png" expect the table's spelling.
    void applyFormat(const QString &value)
    {
        Options &o = m_options;
        // Set even for an unknown name, so that finish() does not complain about the output's
        // suffix on top.
        o.formatGiven = true;
        if (const imagefiles::FormatRow *row = imagefiles::writerNamed(value.toLower().toLatin1()))
            o.format = row->name;
        else
            fail(Text::tr("unknown output format %1 (one of: %2)")
                     .arg(quoted(value), imagefiles::writtenSuffixes().join(QLatin1String(", "))));
    }

    // "2/4" is stored as index 2 of 4, counted from 1. "0/4", "5/4" and "2" are refused, as is
    // anything with a second slash.
    void applyShard(const QString &value)
    {
        Options &o = m_options;
        const QStringList parts = value.split(QLatin1Char('/'));
        const auto k = parts.size() == 2 ? parseInt(parts[0]) : std::nullopt;
        const auto n = parts.size() == 2 ? parseInt(parts[1]) : std::nullopt;
        if (k && n && *n >= 1 && *k >= 1 && *k <= *n) {
            o.shardIndex = *k;
            o.shardCount = *n;
        } else {
            fail(Text::tr("--shard needs K/N with 1 <= K <= N, not %1").arg(quoted(value)));
        }
    }

    void applyEncoding(Key key, const QString &value)
    {
        Options &o = m_options;
        if (key == Key::Quality) {
            // Zero is refused because a quality of zero or less means "not given" to
            // checkEncoding() and writeOptionsFor().
            const auto quality = parseInt(value);
            if (quality && *quality >= 1 && *quality <= 100)
                o.quality = *quality;
            else
                fail(Text::tr("--quality needs a whole number from 1 to 100, not %1").arg(quoted(value)));
        } else if (key == Key::Strip) {
            o.strip = true;
        } else if (key == Key::Subsample) {
            // Needed besides the value itself: an explicit "auto" could not otherwise be told from
            // the option being left out, and checkEncoding() refuses it for formats other than
            // JPEG.
            o.subsamplingGiven = true;
            const QString word = value.toLower();
            if (word == QLatin1String("auto"))
                o.subsampling = imagefiles::ChromaSubsampling::Auto;
            else if (word == QLatin1String("on"))
                o.subsampling = imagefiles::ChromaSubsampling::Always;
            else if (word == QLatin1String("off"))
                o.subsampling = imagefiles::ChromaSubsampling::Never;
            else
                fail(Text::tr("--subsample needs auto, on or off, not %1").arg(quoted(value)));
        } else if (key == Key::Compression) {
            const auto level = parseInt(value);
            // Zero is a real level here, so "not given" has to be a negative number.
            // checkEncoding() tests for >= 0.
            if (level && *level >= 0 && *level <= 9)
                o.compression = *level;
            else
                fail(Text::tr("--compression needs a whole number from 0 to 9, not %1").arg(quoted(value)));
        }
    }

    // A setting that the one format known before any job runs (-f, or -o's suffix) has no use
    // for is a usage error, rather than silently ignored; with --out-dir or a job list each
    // output's own format takes what applies to it.
    void checkEncoding()
    {
        const Options &o = m_options;
        QByteArray format;
        // -f settles the format even with --out-dir or a job list. Without it only a single -o has
        // one known format; otherwise `format` stays empty and nothing is checked.
        if (o.formatGiven)
            format = o.format;
        else if (!o.output.isEmpty() && o.jobsFile.isEmpty())
            format = outputFormat(o, o.output);
        if (format.isEmpty())
            return;
        // The row is looked up for its label, which the messages show. The bare format name stands
        // in if there is no row.
        const imagefiles::FormatRow *row = imagefiles::writerNamed(format);
        const QString name = row ? QString::fromLatin1(row->label) : QString::fromLatin1(format);
        // One chain, so at most one of the three mismatches is reported in a run.
        if (o.quality > 0 && format != "jpeg" && format != "webp")
            fail(Text::tr("--quality applies to JPEG and WebP only: %1 has no quality").arg(name));
        else if (o.compression >= 0 && format != "png")
            fail(Text::tr("--compression applies to PNG only, not %1").arg(name));
        else if (o.subsamplingGiven && format != "jpeg")
            fail(Text::tr("--subsample applies to JPEG only, not %1").arg(name));
    }

    // Sorts the file names into foreground and backgrounds and checks that there is exactly one
    // way to name the outputs. It returns at the first fault that leaves the roles of the files
    // unclear, since further messages would rest on a guess.
    void finish(QStringList files)
    {
        Options &o = m_options;
        // With a job list the line may name no files and no output. The return skips the checks
        // below, which would otherwise ask for the files and the output that the list supplies.
        if (!o.jobsFile.isEmpty()) {
            if (!files.isEmpty())
                fail(Text::tr("--jobs-file takes every job from the list: no FOREGROUND or BACKGROUND on the "
                              "command line (%1)")
                         .arg(quoted(files.first())));
            else if (!o.output.isEmpty() || !o.outDir.isEmpty())
                fail(Text::tr("--jobs-file names each output in the list: no -o or --out-dir"));
            return;
        }
        if (!o.stampsFile.isEmpty() && o.stampsFile == QLatin1String("-")) {
            fail(Text::tr("--stamps needs a file"));
            return;
        }
        // With stamps there is no separate foreground on the line: every file is a background, and
        // one file is enough.
        const bool stamping = !o.stamps.isEmpty() || !o.stampsFile.isEmpty();
        if (stamping && files.isEmpty()) {
            fail(Text::tr("no BACKGROUND given"));
            return;
        }
        if (files.size() < 2 && !stamping) {
            fail(files.isEmpty() ? Text::tr("no FOREGROUND and BACKGROUND given") : Text::tr("no BACKGROUND given"));
            return;
        }
        // "fg.png a.png b.png" gives the foreground fg.png and two backgrounds. When stamping, all
        // three would be backgrounds.
        if (!stamping)
            o.foreground = files.takeFirst();
        o.backgrounds = files;
        // The order matters: having neither or both of -o and --out-dir is settled first, so the
        // later branches can take -o as the one place to write. The suffix is looked at last, and
        // only when -f has not already decided the format.
        if (o.output.isEmpty() && o.outDir.isEmpty())
            fail(Text::tr("no output: give -o OUTPUT, --out-dir DIR or --jobs-file FILE"));
        else if (!o.output.isEmpty() && !o.outDir.isEmpty())
            fail(Text::tr("give either -o or --out-dir, not both"));
        else if (!o.output.isEmpty() && o.backgrounds.size() > 1)
            fail(Text::tr("-o writes one output, but %1 backgrounds were given: use --out-dir DIR")
                     .arg(o.backgrounds.size()));
        else if (!o.output.isEmpty() && !o.formatGiven && o.output != QLatin1String("-") && !formatForName(o.output))
            fail(unknownSuffix(o.output));
        // A test of its own, not part of the chain above. The picture and the report would
        // otherwise be mixed in one stream.
        if (o.output == QLatin1String("-") && o.report == QLatin1String("-"))
            fail(Text::tr("-o - writes the picture to standard output: give --report a file"));
    }

    // Any number of jobs at once, as make and GNU parallel take: beyond the processors they help
    // jobs that wait on a slow disk or network.
    void applyJobs(const QString &value)
    {
        // The upper bound is m_maxJobs, so the default, which comes from the processors, can also
        // be given by hand on a machine with more of them than MaxJobs.
        const auto jobs = parseInt(value);
        if (jobs && *jobs >= 1 && *jobs <= m_maxJobs)
            m_options.jobs = *jobs;
        else
            fail(Text::tr("--jobs needs a whole number from 1 to %1, not %2").arg(m_maxJobs).arg(quoted(value)));
    }

    // Standard input holds one picture, or the job list.
    void checkStandardInput()
    {
        const Options &o = m_options;
        const auto isInput = [](const QString &name) { return name == QLatin1String("-"); };
        // Counts places, not files: "- a.png -" has "-" as foreground and as a background, which
        // makes 2 and is refused.
        qsizetype pictures = o.backgrounds.count(QStringLiteral("-")) + (isInput(o.foreground) ? 1 : 0);
        // For a stamp only the file part counts, so "-@10,20" is standard input and
        // "a-b.png@10,20" is not.
        for (const QString &stamp : o.stamps)
            pictures += isInput(stampFile(stamp)) ? 1 : 0;
        if (pictures > 1)
            fail(Text::tr(
                "standard input ('-') holds one picture: give it as the foreground, a stamp or one background"));
        else if (pictures == 1 && isInput(o.jobsFile))
            fail(Text::tr("standard input ('-') holds the job list here: give the picture as a file"));
    }

    // "-o .png" names a hidden file, not standard output as libvips reads it.
    void checkOnlySuffix()
    {
        // The suffix test in finish() lets such a name pass, since formatForName() takes ".png"
        // for a hidden file's name without a suffix. This check is what catches it.
        if (const QString format = onlySuffix(m_options.output); !format.isEmpty())
            fail(Text::tr("-o %1 names no file, only a suffix: to write to standard output, give -o - -f %2")
                     .arg(quoted(m_options.output), format));
    }

    void fail(const QString &message) { m_errors << message; }

    // A reference, not a copy: the parser must outlive the Reader, as the one in parseArguments()
    // does.
    const QCommandLineParser &m_parser;
    const int m_maxJobs; // MaxJobs, or the processors where they are more
    // In the order found; run() also hands out the first by itself.
    QStringList m_errors;
    Options m_options;
};

} // namespace

// The list of suffixes comes from the format table, so the message follows when a format is added.
QString unknownSuffix(const QString &output)
{
    QStringList suffixes = imagefiles::writtenSuffixes();
    for (QString &suffix : suffixes)
        suffix.prepend(QLatin1Char('.'));
    return Text::tr("cannot tell the format of %1 from its suffix: name it %2, or give -f")
        .arg(quoted(output), suffixes.join(QLatin1String(", ")));
}

// The suffix in lower case when the last part of the path is a dot and a writable suffix and
// nothing else: "out/.PNG" gives "png". ".a.png" has a second dot and ".xyz" names no written
// format, so both give an empty string, as does an empty name.
QString onlySuffix(const QString &output)
{
    const QString base = output.mid(output.lastIndexOf(QLatin1Char('/')) + 1);
    if (base.size() < 2 || base.front() != QLatin1Char('.') || base.indexOf(QLatin1Char('.'), 1) >= 0)
        return {};
    const QString suffix = base.mid(1).toLower();
    return imagefiles::writerNamed(suffix.toLatin1()) ? suffix : QString();
}

QString stampFile(const QString &stamp)
{
    return stamp.left(stamp.lastIndexOf(QLatin1Char('@')));
}

// Has three answers that callers must keep apart: a format name for a known suffix, an empty name
// when there is no suffix, and nullopt for a suffix that cannot be written. "a" is therefore
// accepted and "a.xyz" refused.
std::optional<QByteArray> formatForName(const QString &fileName)
{
    // Only the last part of the path counts, so the dot in "v1.2/out" is not taken for a suffix.
    const QString base = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) // no suffix, or a hidden file's name alone
        return QByteArray();
    if (const imagefiles::FormatRow *row = imagefiles::writerNamed(base.mid(dot + 1).toLower().toLatin1()))
        return QByteArray(row->name);
    return std::nullopt;
}

QByteArray outputFormat(const Options &options, const QString &output)
{
    if (options.formatGiven || output == QLatin1String("-"))
        return options.format;
    const std::optional<QByteArray> format = formatForName(output);
    return format && !format->isEmpty() ? *format : QByteArray("bmp");
}

// The four formats whose outputs carry the background's metadata unless --strip is given; BMP is
// not among them.
bool keepsMetadata(const Options &options, const QByteArray &format)
{
    return !options.strip && (format == "jpeg" || format == "png" || format == "webp" || format == "tiff");
}

// Builds the settings for one output. `format` is that output's own, which can differ between the
// outputs of a run.
imagefiles::WriteOptions writeOptionsFor(
    const Options &options, const QByteArray &format, const imagefiles::Metadata &metadata)
{
    imagefiles::WriteOptions write;
    write.format = format;
    write.syncNewFile = options.sync;
    // An ungiven quality is replaced here and not during parsing, so that checkEncoding() can
    // still tell whether the user asked for one.
    write.quality = options.quality > 0 ? options.quality : DefaultQuality;
    // Passed on for every format, as is the compression. checkEncoding() has refused a mismatch
    // only where one format was known beforehand.
    write.subsampling = options.subsampling;
    write.compression = options.compression;
    if (keepsMetadata(options, format))
        write.metadata = metadata;
    return write;
}

// Each axis is converted by itself. Without --twips the point comes back unchanged, so callers
// need not look at the flag.
QPoint Options::toPixels(QPoint given) const
{
    if (!twips)
        return given;
    return QPoint(twipsToPixels(given.x()), twipsToPixels(given.y()));
}

// `defaultJobs` is the number of jobs when -j is absent, and it may also raise the largest number
// allowed.
ParseResult parseArguments(const QStringList &arguments, int defaultJobs)
{
    QCommandLineParser parser;
    // Reads "-qo FILE" as -q and -o FILE. It would also split "-gravity" into single letters,
    // which is why closeMisses() has to see the words before the parser does.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Lets options stand after the file names, as in "fg.png bg.png -o out.png".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    for (const OptionRow &row : optionTable()) {
        QCommandLineOption option(row.names);
        // Naming the value is what makes the parser expect one; an option without it is a switch.
        if (row.valueName)
            option.setValueName(QString::fromLatin1(row.valueName));
        parser.addOption(option);
    }
    QStringList words = arguments;
    // Rewrites `words` in place and returns the hints. A hint alone is enough to refuse the run,
    // even when the rewritten line parses without an error.
    QStringList errors = closeMisses(words);
    // The parser reads the first word as the program's name.
    const bool parsed = parser.parse(QStringList{QStringLiteral("picunite-cli")} + words);
    // Whatever else is wrong, a help or version request is answered ("-xh" shows the help).
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"))) {
        // A fresh result without any faults: hints and errors gathered so far are dropped, and so
        // are the other options.
        ParseResult result;
        result.options.help = parser.isSet(QStringLiteral("help"));
        // Help wins when both are asked for, so at most one of the two flags is set.
        result.options.version = !result.options.help;
        return result;
    }
    // Given the rewritten words, the ones the parser saw, so that typedForm() can find them.
    if (!parsed)
        errors += usageErrorsFrom(parser, words);
    // A line with unknown options or missing values is still read for its values. `parsed` tells
    // the Reader to leave out the checks that need every word in its place.
    return Reader(parser, defaultJobs, errors).run(parsed);
}

// The suffix for a file name made from a format. Only "jpeg" differs from its format's name;
// "tiff", for example, stays "tiff".
QString suffixForFormat(const QByteArray &format)
{
    const QString name = QString::fromLatin1(format).toLower();
    return name == QLatin1String("jpeg") ? QStringLiteral("jpg") : name;
}

QString versionText()
{
    // The macro has to expand to a string literal, as it is joined with its neighbours at compile
    // time.
    return QStringLiteral("picunite-cli " PICUNITE_VERSION "\n");
}

namespace {

// Each Text::tr() source text is also the key of its translation. After a change here the
// catalogue no longer finds its entry, and the English text is shown until the entry is updated.
QString encodingHelp()
{
    return Text::tr("\n"
                    "What the outputs keep and how they are packed:\n"
                    "      --strip         keep none of the background's metadata; without it, JPEG, PNG,\n"
                    "                      WebP and TIFF outputs keep its EXIF (orientation set to 1, its\n"
                    "                      pixel dimensions those of the result; a TIFF holds it as its own\n"
                    "                      tags), ICC profile and XMP, as ImageMagick and libvips do\n"
                    "      --subsample auto|on|off  JPEG chroma: auto (default) is 4:4:4 at --quality 90\n"
                    "                      and above and 4:2:0 below, as libvips; on is always 4:2:0 (the\n"
                    "                      smaller file), off always 4:4:4 (the truer colour)\n"
                    "      --compression N  PNG compression, 0 to 9 (libvips' scale): 0 stores the rows\n"
                    "                      uncompressed (the fastest, the largest file), 9 is zlib's best\n"
                    "                      (the smallest, several times slower); without it each part of\n"
                    "                      the picture is packed as a quick trial on it suggests, near\n"
                    "                      level 2's speed\n"
                    "--quality, --subsample and --compression given for an output format that has no use\n"
                    "for them (--quality for PNG, BMP or TIFF) are a usage error.\n");
}

} // namespace

namespace {

// The usage, the options, and what every run does with its files and its exit status.
QString usageHelp()
{
    // The one %1 is filled with the writable suffixes from the format table. A percent sign
    // followed by a digit anywhere else in this text would be taken for a placeholder too.
    return Text::tr("Usage: picunite-cli [options] FOREGROUND BACKGROUND -o OUTPUT\n"
                    "       picunite-cli [options] FOREGROUND BACKGROUND... --out-dir DIR\n"
                    "       picunite-cli [options] --jobs-file FILE|-\n"
                    "       picunite-cli [options] --stamp FG@X,Y BACKGROUND -o OUTPUT\n"
                    "\n"
                    "Paints FOREGROUND onto each BACKGROUND, as picunite's window does, and writes the result\n"
                    "the background's size. A picture named - is read from standard input (one picture: the\n"
                    "foreground, a stamp or one background).\n"
                    "\n"
                    "Options (before, between or after the file names; after -- every word is a file name):\n"
                    "  -o, --output FILE   write the one result to FILE, in the format its suffix names:\n"
                    "                      .bmp, .png, .jpg or .jpeg, .tif or .tiff, .webp; a name without a\n"
                    "                      suffix is BMP, another suffix is refused (give -f). -o - writes to\n"
                    "                      standard output (not a terminal), BMP unless -f says otherwise\n"
                    "                      (-o - -f png for PNG)\n"
                    "      --out-dir DIR   write one result per background into DIR, named after it, in its\n"
                    "                      background's format where that is written (JPEG, PNG, WebP, TIFF,\n"
                    "                      BMP: a.jpg -> DIR/a.jpg), else BMP (a.gif -> DIR/a.bmp); -f wins\n"
                    "                      (-f png: a.jpg -> DIR/a.png); DIR and its parents are created\n"
                    "                      when missing\n"
                    "      --jobs-file FILE  read the jobs from FILE (- for standard input): one a line,\n"
                    "                      FOREGROUND<tab>BACKGROUND<tab>OUTPUT[<tab>MODE[<tab>X,Y]];\n"
                    "                      lines starting with # and blank lines are skipped; the options\n"
                    "                      below give what a line leaves out; each OUTPUT's format follows\n"
                    "                      its suffix unless -f; every line is checked, and no output may\n"
                    "                      be given twice, before any job runs\n"
                    "  -m, --mode MODE     and (default), xor or cover: bitwise on the colour bits\n"
                    "      --at X,Y        the foreground's offset in pixels from the anchor (default 0,0;\n"
                    "                      negative values allowed; clipped on every side); or +X+Y, -X-Y,\n"
                    "                      +X-Y as ImageMagick's -geometry writes it (+7-3 is 7,-3)\n"
                    "      --anchor POS    where --at is measured from, as ImageMagick's -gravity: nw\n"
                    "                      (default: the top-left corners), n, ne, w, center, e, sw, s, se;\n"
                    "                      inward from a side or corner (--anchor se --at 10,20: the\n"
                    "                      foreground's bottom-right corner 10 px left of and 20 px above\n"
                    "                      the background's), along a centred axis right and down\n"
                    "      --twips         read every offset (--at, the list's, the stamps') in twips, as\n"
                    "                      the window's sliders: 15 to a pixel, to the nearest one\n"
                    "  -f, --format FMT    %1\n"
                    "                      (wins over the output's suffix)\n"
                    "      --quality N     JPEG and WebP quality, 1 to 100 (default 75, as libvips); WebP at\n"
                    "                      100 is lossless\n"
                    "  -j, --jobs N        jobs in parallel, from 1 to 256 (or to the processors, where more);\n"
                    "                      default: the processors this process is given, those of its CPU\n"
                    "                      affinity (as taskset and Slurm set it) or of its cgroup's CPU\n"
                    "                      quota (as containers set it), whichever are fewer; jobs,\n"
                    "                      decoding, compositing and encoding share one pool of that many\n"
                    "                      threads; more jobs than processors, as make and GNU parallel\n"
                    "                      allow, help only jobs that wait on a slow disk or network\n"
                    "      --sync          flush new outputs to the disk before they are named too\n"
                    "      --skip-existing skip a job whose output exists and is not older than any of its\n"
                    "                      inputs (foreground, stamps and background)\n"
                    "      --shard K/N     run only the K-th of N shares of the jobs: those whose index i\n"
                    "                      (from 0, in the order given) has i mod N = K - 1\n"
                    "      --report FILE   write one JSON object per job to FILE (JSON Lines); a FILE that\n"
                    "                      is an input, an output or a list is refused before any job runs\n"
                    "  -q, --quiet         no progress bar\n"
                    "  -h, --help          show this help\n"
                    "      --version       show the version\n"
                    "\n"
                    "A background with transparency is drawn over the panes' back colour RGB(240, 240, 240).\n"
                    "An output, or the report, that would replace one of the inputs is refused; outputs are\n"
                    "compared by the file they reach, so a name through a link to a folder is the same output.\n"
                    "The folder of every output is created when missing.\n"
                    "\n"
                    "Files are written whole or not at all: each output goes to a hidden file beside it that\n"
                    "is renamed over NAME once complete. An output that replaces an existing file is always\n"
                    "flushed to the disk before the rename, so the old file is never lost; a new one only\n"
                    "with --sync. On file systems with unnamed files (O_TMPFILE) the hidden file has no name\n"
                    "until complete; elsewhere (vfat, NFS, FUSE, no /proc) it is .NAME.picunite-XXXXXX from\n"
                    "the start, and one left by a killed run may be incomplete (zeros where rows were not\n"
                    "yet written): delete it.\n"
                    "\n"
                    "Exit status: 0 when every output was written or skipped; 2 for anything found before\n"
                    "the first job runs (the arguments; a job or stamp list that is missing, unreadable or\n"
                    "malformed; a standard input that is closed; an output named twice; a report or output\n"
                    "folder that cannot be made), all of it named in one pass, and then no job runs; 1 when\n"
                    "a job failed (each named on standard error; a job short of memory fails alone, and the\n"
                    "others are done).\n")
        .arg(imagefiles::writtenSuffixes().join(QLatin1String(", ")));
}

// Stamps, and the pictures read and written by bands of rows.
QString stampsHelp()
{
    // Kept as a text of its own, apart from the usage, so that it is translated separately. It
    // takes no arguments, so no placeholder is filled in here.
    return Text::tr("\n"
                    "Many foregrounds in one pass (every file named is then a BACKGROUND; with --jobs-file\n"
                    "the stamps are painted after each line's foreground):\n"
                    "      --stamp FG@X,Y[:MODE]  paint FG at X,Y pixels from --anchor by MODE (default:\n"
                    "                      --mode); FG@POS+X+Y[:MODE] names its own anchor, as\n"
                    "                      logo.png@se+10+20; repeatable, painted in the order given\n"
                    "      --stamps FILE   more stamps, one a line: FILE, X, Y[, MODE[, POS]] separated by\n"
                    "                      commas or tabs; a relative FILE is taken from the list's folder\n"
                    "\n"
                    "Uncompressed BMP, non-interlaced PNG, JPEG (several scans: up to 16384 a side), still\n"
                    "WebP and 8-bit RGB or grey TIFF backgrounds of any size up to 2147483647 pixels a side,\n"
                    "from 2 megapixels on, are read, painted and written in\n"
                    "bands of rows when the output is BMP or PNG, so memory grows with the width alone;\n"
                    "other pictures, and JPEG, TIFF and WebP outputs, are held whole, up to 16384 pixels a\n"
                    "side. A BMP result past 4 GiB is refused: use -f png.\n");
}

} // namespace

// Each part after the first begins with an empty line of its own, so the parts are simply joined.
// The final arg() applies to the last text alone and leaves percent signs in the others untouched.
QString helpText()
{
    return usageHelp() + stampsHelp() + encodingHelp()
        + Text::tr("\nPictures are recognised by their content (TGA, which has no signature, by its suffix):\n%1.\n")
              .arg(imagefiles::readFormatLabels().join(QLatin1String(", ")));
}

} // namespace picunite::cli
