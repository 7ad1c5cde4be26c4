#pragma once

#include "rasterops.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <optional>

namespace picunite::cli {

// What one command line asks for, after parsing; nothing here has touched a file yet.
struct Options
{
    QString foreground;
    QStringList backgrounds;
    QString output; // -o: exactly one background
    QString outDir; // --out-dir: one output per background, named after it
    QString jobsFile; // --jobs-file: the jobs come from this list ("-": standard input)
    RasterOp op = RasterOp::SrcAnd;
    QPoint at; // as given: pixels, or twips with `twips`
    bool twips = false;
    QByteArray format = "bmp"; // a name from QImageWriter::supportedImageFormats()
    int jobs = 0; // jobs in parallel; 0 until parsed, then at least 1
    bool sync = false; // --sync: flush new outputs to the disk too
    bool skipExisting = false;
    int shardIndex = 1; // --shard K/N: 1-based K
    int shardCount = 1;
    QString report; // --report: JSON Lines, one object per job
    QStringList stamps; // --stamp FG@X,Y[:MODE], as given, in order: every positional file is a background
    QString stampsFile; // --stamps: a list of them, painted after those of --stamp
    bool quiet = false;
    bool help = false;
    bool version = false;

    // The foreground's top-left corner in pixels of the background, for an offset as given
    // (pixels, or twips under --twips).
    QPoint toPixels(QPoint given) const;
    QPoint offsetPixels() const { return toPixels(at); }
};

struct ParseResult
{
    Options options;
    QString error; // a usage error, for the user; empty when the command line is good
};

// Parses the arguments that follow the program name. Options may stand before, between or after
// the file names; after "--" every word is a file name. Short options may be compacted ("-qj4")
// and take their value joined ("-mxor") or as the next word; long ones as "--mode=xor" or the
// next word. --help and --version win over any other error on the line.
ParseResult parseArguments(const QStringList &arguments, int defaultJobs);

// The words a mode or an offset are given in, on the command line and in a job list.
std::optional<RasterOp> parseMode(const QString &text);
std::optional<QPoint> parseOffset(const QString &text);

QString helpText();
QString versionText();

// The suffix an output of `format` is given under --out-dir.
QString suffixForFormat(const QByteArray &format);

// The command line's own texts, in the language of the run: Text::tr("English source").
class Text
{
    Q_DECLARE_TR_FUNCTIONS(picunite_cli)
};

} // namespace picunite::cli
