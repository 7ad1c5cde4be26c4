#pragma once

#include "options.h"
#include "rasterops.h"

#include <QPoint>
#include <QString>
#include <QStringList>

#include <vector>

class QIODevice;

namespace picunite::cli {

// One composite to make: `foreground` onto `background`, written to `output`.
struct Job
{
    qsizetype line = 0; // in the job list, from 1; 0 for a job from the command line
    QString foreground;
    QString background;
    QString output;
    RasterOp op = RasterOp::SrcAnd;
    QPoint at; // pixels
    QString refusal; // set when this output must not be written at all
};

struct JobList
{
    std::vector<Job> jobs;
    QStringList errors; // one per malformed line, with its number; none: every line is good
};

// The jobs of a command line without --jobs-file: the foreground onto each background, in order.
std::vector<Job> jobsFromCommandLine(const Options &options);

// Reads a job list: one job a line, columns separated by tabs, FOREGROUND, BACKGROUND, OUTPUT and
// optionally MODE and X,Y (in twips under --twips). `defaults` give what a line leaves out. Lines
// whose first character is '#', and lines of nothing but spaces, are skipped; a line may end in
// CR LF. The whole list is read and checked; `listName` names it in the messages. A list that is
// not UTF-8 is refused as a whole, naming the first line that is not.
JobList readJobList(QIODevice &in, const QString &listName, const Options &defaults);

// The jobs of share `index` (from 1) of `count`: those at positions i (from 0, in the order given)
// with i mod count == index - 1.
std::vector<Job> shardOf(std::vector<Job> jobs, int index, int count);

// The output written under --out-dir for `background`: its name without the last suffix, with the
// format's suffix ("a.b.png" -> "DIR/a.b.bmp").
QString outputNameFor(const QString &background, const QString &outDir, const QByteArray &format);

} // namespace picunite::cli
