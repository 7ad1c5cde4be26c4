#pragma once

#include "rasterops.h"

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QStringList>

namespace picunite::cli {

// What one command line asks for, after parsing; nothing here has touched a file yet.
struct Options
{
    QString foreground;
    QStringList backgrounds;
    QString output; // -o: exactly one background
    QString outDir; // --out-dir: one output per background, named after it
    RasterOp op = RasterOp::SrcAnd;
    QPoint at; // as given: pixels, or twips with `twips`
    bool twips = false;
    QByteArray format = "bmp"; // a name from QImageWriter::supportedImageFormats()
    int jobs = 0; // backgrounds in parallel; 0 until parsed, then at least 1
    bool quiet = false;
    bool help = false;
    bool version = false;

    // The foreground's top-left corner in pixels of the background.
    QPoint offsetPixels() const;
};

struct ParseResult
{
    Options options;
    QString error; // a usage error, for the user; empty when the command line is good
};

// Parses the arguments that follow the program name. Options may stand before, between or after
// the file names; after "--" every word is a file name. Short options take their value joined
// ("-mxor") or as the next word; long ones as "--mode=xor" or the next word. --help and --version
// win over any other error on the line.
ParseResult parseArguments(const QStringList &arguments, int defaultJobs);

QString helpText();
QString versionText();

// The suffix an output of `format` is given under --out-dir.
QString suffixForFormat(const QByteArray &format);

} // namespace picunite::cli
