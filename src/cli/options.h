#pragma once

#include "imagefiles/imagefile.h"
#include "picturebox/rasterops.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace picunite::cli {

// Where an offset is measured from, as ImageMagick's -gravity: a corner or side of the background,
// or its centre. The offset goes inward from a side or corner (right and up from the bottom right
// corner) and right and down along a centred axis.
enum class Anchor { NorthWest, North, NorthEast, West, Center, East, SouthWest, South, SouthEast };

// "nw" (or "northwest"), "n", "ne", "w", "center" (or "c"), "e", "sw", "s", "se"; any case.
std::optional<Anchor> parseAnchor(const QString &text);

// The top-left corner of a picture of `picture` pixels on a background of `canvas` pixels, at
// `at` from `anchor`. A centred axis starts at canvas / 2 - picture / 2, both rounded down, as
// ImageMagick places it.
QPoint placedAt(QSize canvas, QSize picture, QPoint at, Anchor anchor);

// Whether the picture's size is needed to place it vertically (the anchor is not on the top side).
bool needsHeight(Anchor anchor);

// The output formats a name's suffix chooses: "bmp", "png", "jpeg", "tiff" or "webp"; an empty
// array for a name without a suffix (BMP, as the window writes), and nullopt for a suffix that is
// none of these (.jpg and .jpeg, .tif and .tiff, any case).
std::optional<QByteArray> formatForName(const QString &fileName);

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
    Anchor anchor = Anchor::NorthWest;
    bool twips = false;
    QByteArray format = "bmp"; // a name from QImageWriter::supportedImageFormats()
    bool formatGiven = false; // -f: else each output's format follows its name
    int quality = -1; // --quality 1-100 for JPEG and WebP; -1: DefaultQuality
    int jobs = 0; // jobs in parallel; 0 until parsed, then at least 1
    bool sync = false; // --sync: flush new outputs to the disk too
    bool skipExisting = false;
    int shardIndex = 1; // --shard K/N: 1-based K
    int shardCount = 1;
    QString report; // --report: JSON Lines, one object per job
    QStringList stamps; // --stamp FG@X,Y[:MODE], as given, in order: every positional file is a background
    QString stampsFile; // --stamps: a list of them, painted after those of --stamp
    // What the outputs keep and how they are packed (--strip, --subsample, --compression).
    bool strip = false; // drop the background's EXIF, ICC profile and XMP
    imagefiles::ChromaSubsampling subsampling = imagefiles::ChromaSubsampling::Auto;
    bool subsamplingGiven = false;
    int compression = -1; // PNG 0-9; -1: the adaptive default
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
    QString error; // the first usage error, for the user; empty when the command line is good
    QStringList errors; // every one found, in the order of the line, the first being `error`
    // The words were told apart (options, their values and the files), so that the lists named
    // can be checked too, whatever else is wrong; false after an unknown option or a missing value.
    bool understood = true;
};

// Parses the arguments that follow the program name. Options may stand before, between or after
// the file names; after "--" every word is a file name. Short options may be compacted ("-qj4")
// and take their value joined ("-mxor") or as the next word; long ones as "--mode=xor" or the
// next word. --help and --version win over any other error on the line. Every error of the line
// is found in one pass; what ImageMagick's users type (-gravity, -geometry, --at -4 -6) is
// refused with the form meant here.
ParseResult parseArguments(const QStringList &arguments, int defaultJobs);

// The most jobs -j runs at a time: beyond the processors they only help jobs that wait on a slow
// disk or network, and each holds threads and decoding processes.
inline constexpr int MaxJobs = 256;

// The words a mode or an offset are given in, on the command line, in a job list and in a stamp:
// exactly "and", "xor" or "cover" (any case, no spaces); "X,Y" of two whole numbers, or the
// offset as ImageMagick's geometry writes it, each number with its sign ("+7+3", "-4-6", "+7-3").
std::optional<RasterOp> parseMode(const QString &text);
std::optional<QPoint> parseOffset(const QString &text);
// A whole decimal number: "+3", "-12"; no spaces, no hex, no fractions.
std::optional<int> parseWhole(const QString &text);

// JPEG and WebP quality when --quality is not given, as libvips writes them.
inline constexpr int DefaultQuality = 75;

// The format an output is written in: -f when given, else its name's (BMP for "-", standard
// output, and for a name without a suffix).
QByteArray outputFormat(const Options &options, const QString &output);

// Whether an output of `format` keeps the background's metadata under `options` (JPEG, PNG, WebP
// and TIFF do, unless --strip): only then is it read from the background.
bool keepsMetadata(const Options &options, const QByteArray &format);

// The settings of an output of `format`: quality (DefaultQuality when not given), chroma,
// compression and the background's `metadata` where the output keeps it.
imagefiles::WriteOptions writeOptionsFor(
    const Options &options, const QByteArray &format, const imagefiles::Metadata &metadata = {});

// The usage error for an output whose suffix names no format we write.
QString unknownSuffix(const QString &output);

// Whether the name is a suffix alone (".png", "out/.jpg"): the format's name, lower case, where
// the suffix names one we write; empty otherwise.
QString onlySuffix(const QString &output);

// The file of a --stamp as given ("FILE@..."): what stands before its last '@'.
QString stampFile(const QString &stamp);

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
