#include "options.h"

#include "twips.h"

#include <QImageWriter>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <optional>

namespace picunite::cli {

namespace {

constexpr int MaxJobs = 1024;

enum class Key { Output, OutDir, Mode, At, Twips, Format, Jobs, Quiet, Help, Version };

struct OptionInfo
{
    Key key;
    char shortName; // 0: none
    const char *longName;
    bool takesValue;
};

constexpr OptionInfo Table[] = {
    {Key::Output, 'o', "output", true},
    {Key::OutDir, 0, "out-dir", true},
    {Key::Mode, 'm', "mode", true},
    {Key::At, 0, "at", true},
    {Key::Twips, 0, "twips", false},
    {Key::Format, 'f', "format", true},
    {Key::Jobs, 'j', "jobs", true},
    {Key::Quiet, 'q', "quiet", false},
    {Key::Help, 'h', "help", false},
    {Key::Version, 0, "version", false},
};

const OptionInfo *findShort(QChar c)
{
    for (const OptionInfo &o : Table)
        if (o.shortName && QLatin1Char(o.shortName) == c)
            return &o;
    return nullptr;
}

const OptionInfo *findLong(QStringView name)
{
    for (const OptionInfo &o : Table)
        if (name == QLatin1String(o.longName))
            return &o;
    return nullptr;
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

class Parser
{
public:
    explicit Parser(int defaultJobs) { m_result.options.jobs = std::max(1, defaultJobs); }

    ParseResult run(const QStringList &args)
    {
        bool filesOnly = false;
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString &word = args[i];
            if (filesOnly || word == QLatin1String("-") || !word.startsWith(QLatin1Char('-'))) {
                m_files << word;
            } else if (word == QLatin1String("--")) {
                filesOnly = true;
            } else if (word.startsWith(QLatin1String("--"))) {
                i = longOption(args, i);
            } else {
                i = shortCluster(args, i);
            }
        }
        Options &o = m_result.options;
        if (o.help || o.version)
            return {o, {}};
        if (m_error.isEmpty())
            finish();
        m_result.error = m_error;
        return m_result;
    }

private:
    qsizetype longOption(const QStringList &args, qsizetype i)
    {
        const QString body = args[i].mid(2);
        const qsizetype eq = body.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? body : body.left(eq);
        const OptionInfo *info = findLong(name);
        if (!info) {
            fail(QStringLiteral("unknown option %1").arg(quoted(QStringLiteral("--") + name)));
            return i;
        }
        if (!info->takesValue) {
            if (eq >= 0)
                fail(QStringLiteral("option --%1 takes no value").arg(name));
            else
                apply(*info, {});
            return i;
        }
        if (eq >= 0) {
            apply(*info, body.mid(eq + 1));
            return i;
        }
        if (i + 1 >= args.size()) {
            fail(QStringLiteral("option --%1 needs a value").arg(name));
            return i;
        }
        apply(*info, args[i + 1]);
        return i + 1;
    }

    qsizetype shortCluster(const QStringList &args, qsizetype i)
    {
        const QString &word = args[i];
        for (qsizetype k = 1; k < word.size(); ++k) {
            const OptionInfo *info = findShort(word[k]);
            if (!info) {
                fail(QStringLiteral("unknown option %1").arg(quoted(QStringLiteral("-") + word[k])));
                return i;
            }
            if (!info->takesValue) {
                apply(*info, {});
                continue;
            }
            if (k + 1 < word.size()) {
                apply(*info, word.mid(k + 1));
                return i;
            }
            if (i + 1 >= args.size()) {
                fail(QStringLiteral("option -%1 needs a value").arg(word[k]));
                return i;
            }
            apply(*info, args[i + 1]);
            return i + 1;
        }
        return i;
    }

    void apply(const OptionInfo &info, const QString &value)
    {
        Options &o = m_result.options;
        switch (info.key) {
        case Key::Output:
            if (value.isEmpty())
                fail(QStringLiteral("empty output name"));
            o.output = value;
            break;
        case Key::OutDir:
            if (value.isEmpty())
                fail(QStringLiteral("empty output folder name"));
            o.outDir = value;
            break;
        case Key::Mode: {
            const QString mode = value.toLower();
            if (mode == QLatin1String("and"))
                o.op = RasterOp::SrcAnd;
            else if (mode == QLatin1String("xor"))
                o.op = RasterOp::SrcInvert;
            else if (mode == QLatin1String("cover"))
                o.op = RasterOp::SrcCopy;
            else
                fail(QStringLiteral("unknown mode %1 (and, xor or cover)").arg(quoted(value)));
            break;
        }
        case Key::At: {
            const QStringList parts = value.split(QLatin1Char(','));
            const auto x = parts.size() == 2 ? parseInt(parts[0]) : std::nullopt;
            const auto y = parts.size() == 2 ? parseInt(parts[1]) : std::nullopt;
            if (x && y)
                o.at = QPoint(*x, *y);
            else
                fail(QStringLiteral("--at needs X,Y as two whole numbers, not %1").arg(quoted(value)));
            break;
        }
        case Key::Twips:
            o.twips = true;
            break;
        case Key::Format: {
            const QByteArray format = value.toLower().toLatin1();
            if (QImageWriter::supportedImageFormats().contains(format))
                o.format = format;
            else
                fail(QStringLiteral("unknown output format %1 (one of: %2)")
                         .arg(quoted(value), QString::fromLatin1(QImageWriter::supportedImageFormats().join(", "))));
            break;
        }
        case Key::Jobs: {
            const auto jobs = parseInt(value);
            if (jobs && *jobs >= 1 && *jobs <= MaxJobs)
                o.jobs = *jobs;
            else
                fail(
                    QStringLiteral("--jobs needs a whole number from 1 to %1, not %2").arg(MaxJobs).arg(quoted(value)));
            break;
        }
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

    void finish()
    {
        Options &o = m_result.options;
        if (m_files.size() < 2) {
            fail(m_files.isEmpty() ? QStringLiteral("no FOREGROUND and BACKGROUND given")
                                   : QStringLiteral("no BACKGROUND given"));
            return;
        }
        o.foreground = m_files.takeFirst();
        o.backgrounds = m_files;
        if (o.output.isEmpty() && o.outDir.isEmpty())
            fail(QStringLiteral("no output: give -o OUTPUT or --out-dir DIR"));
        else if (!o.output.isEmpty() && !o.outDir.isEmpty())
            fail(QStringLiteral("give either -o or --out-dir, not both"));
        else if (!o.output.isEmpty() && o.backgrounds.size() > 1)
            fail(QStringLiteral("-o writes one output, but %1 backgrounds were given: use --out-dir DIR")
                     .arg(o.backgrounds.size()));
    }

    void fail(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = message;
    }

    ParseResult m_result;
    QStringList m_files;
    QString m_error;
};

} // namespace

QPoint Options::offsetPixels() const
{
    if (!twips)
        return at;
    return QPoint(twipsToPixels(at.x()), twipsToPixels(at.y()));
}

ParseResult parseArguments(const QStringList &arguments, int defaultJobs)
{
    return Parser(defaultJobs).run(arguments);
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
    return QStringLiteral("Usage: picunite-cli [options] FOREGROUND BACKGROUND -o OUTPUT\n"
                          "       picunite-cli [options] FOREGROUND BACKGROUND... --out-dir DIR\n"
                          "\n"
                          "Paints FOREGROUND onto each BACKGROUND, as picunite's window does, and writes the result\n"
                          "the background's size: a 24-bit BMP unless -f names another format.\n"
                          "\n"
                          "Options (before, between or after the file names; after -- every word is a file name):\n"
                          "  -o, --output FILE   write the one result to FILE, whatever its name ends in\n"
                          "      --out-dir DIR   write one result per background into DIR, named after the\n"
                          "                      background with the format's suffix (a.png -> DIR/a.bmp)\n"
                          "  -m, --mode MODE     and (default), xor or cover: bitwise on the colour bits\n"
                          "      --at X,Y        the foreground's top-left corner in pixels of the background\n"
                          "                      (default 0,0; negative values allowed; clipped on every side)\n"
                          "      --twips         read --at in twips, as the window's sliders: 15 to a pixel,\n"
                          "                      to the nearest one (floor((t + 7) / 15))\n"
                          "  -f, --format FMT    bmp (default), png, jpg, ... : any format Qt writes here\n"
                          "  -j, --jobs N        backgrounds in parallel (default: the number of cores)\n"
                          "  -q, --quiet         no progress bar\n"
                          "  -h, --help          show this help\n"
                          "      --version       show the version\n"
                          "\n"
                          "A background with transparency is drawn over the panes' back colour RGB(240, 240, 240).\n"
                          "An output that would replace one of the inputs is refused. Files are written whole or\n"
                          "not at all.\n"
                          "\n"
                          "Exit status: 0 when every output was written, 1 when any failed (each named on\n"
                          "standard error), 2 for a usage error.\n");
}

} // namespace picunite::cli
