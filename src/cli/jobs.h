#pragma once

#include "cli/options.h"
#include "cli/streaming.h"
#include "imagefiles/core/causes.h"
#include "picturebox/rasterops.h"

#include <QPoint>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QIODevice;

namespace picunite::cli {

// One composite to make, whichever path makes it: `foreground` (when given) onto `background`,
// then every stamp in order, written to `output` in `format`. The whole-picture, streamed and
// stamp paths all take it; folder creation, the checks of outputs against inputs, --skip-existing
// and the report read it alone.
struct Job
{
    qsizetype line = 0; // in the job list, from 1; 0 for a job from the command line
    QString foreground; // empty: the stamps alone
    QString background;
    QString output; // "-": standard output
    RasterOp op = RasterOp::SrcAnd;
    QPoint at; // pixels, from `anchor`
    imagefiles::Cause refusal; // set when this output must not be written at all
    Anchor anchor = Anchor::NorthWest;
    QByteArray format = "bmp";
    std::shared_ptr<const std::vector<Stamp>> stamps; // painted after the foreground; shared by every job

    // The foreground as the first of the pictures painted, then the stamps.
    std::vector<Stamp> layers() const;
    // Every file the job reads: the foreground, the stamps' files and the background.
    QStringList inputs() const;
};

struct JobList
{
    std::vector<Job> jobs;
    QStringList errors; // one per malformed line, with its number, the first MaxListErrors; none: every line is good
    qsizetype moreErrors = 0; // faulty lines past those
};

// Faulty lines of a list named one by one; the rest are counted.
inline constexpr qsizetype MaxListErrors = 20;

// The jobs of a command line without --jobs-file: the foreground onto each background, in order.
// Under --out-dir without -f, each output keeps its background's format (outputFormatFor).
std::vector<Job> jobsFromCommandLine(const Options &options);

// Everything the command asks for, checked before any job runs: the stamps of --stamp and
// --stamps, the job list (or the command line's jobs), outputs given twice and an --out-dir that
// is no folder. Every fault is found in one pass: lists are read to their end, and outputs are
// compared among the good jobs even when some lines are faulty. No file is written.
struct PreparedJobs
{
    std::vector<Job> jobs; // each with the stamps, after its own foreground
    QStringList errors; // every fault, in that order; none: the jobs may run
};
PreparedJobs prepareJobs(const Options &options);

// The format an output under --out-dir is written in without -f: the background's own where we
// write it (JPEG, PNG, WebP, TIFF, BMP: by its content, as it is read), else BMP, the window's.
QByteArray outputFormatFor(const QString &background);

// Reads a job list: one job a line, columns separated by tabs, FOREGROUND, BACKGROUND, OUTPUT and
// optionally MODE and X,Y (in twips under --twips). `defaults` give what a line leaves out (the
// anchor, the format when -f is given). Lines whose first character is '#', and lines of nothing
// but spaces, are skipped; a line may end in CR LF. The whole list is read and checked; `listName`
// names it in the messages. A list that is not UTF-8 is refused as a whole, naming the first line
// that is not; a name holding a NUL byte, an output whose suffix names no format or that is a
// suffix alone (".png"), and "-" (only -o writes to standard output) are refused.
JobList readJobList(QIODevice &in, const QString &listName, const Options &defaults);

// Made before any job runs: one message for each output that an earlier job already gives
// (outputs compared by the file they reach: the resolved folder and the name), the first
// MaxListErrors of them; empty when every output is given once.
QStringList repeatedOutputs(const std::vector<Job> &jobs, qsizetype *more = nullptr);

// The name under which `fileName` reaches a file: its folder with every symbolic link resolved,
// as far as the folders exist, and the name; a link at the end is followed too. Two names of one
// output give the same key.
QString fileKey(const QString &fileName);

// The jobs of share `index` (from 1) of `count`: those at positions i (from 0, in the order given)
// with i mod count == index - 1.
std::vector<Job> shardOf(std::vector<Job> jobs, int index, int count);

// The output written under --out-dir for `background`: its name without the last suffix, with the
// format's suffix ("a.b.png" -> "DIR/a.b.bmp"), or with its own where that names the format
// ("a.JPG" in JPEG -> "DIR/a.JPG").
QString outputNameFor(const QString &background, const QString &outDir, const QByteArray &format);

} // namespace picunite::cli
