#pragma once

#include "jobs.h"
#include "options.h"
#include "rasterops.h"

#include <QImage>
#include <QPoint>

#include <vector>

namespace picunite::cli {

class Reporter;
class Report;

enum ExitStatus : int {
    ExitWritten = 0, // every output was written (or skipped as up to date)
    ExitFailed = 1, // some input or output failed; the others were done
    ExitUsageError = 2, // the command line or the job list was wrong; nothing was read or written
};

// The window's composite of one background and one foreground, pixel for pixel: a result the
// background's size, beneath it the panes' back colour with the background drawn over it
// (source-over where it has transparency), the foreground painted at `at` by `op`, clipped.
// Null when the result's memory cannot be had. An opaque background held by nobody else is
// painted on in place and returned as the result. Large results are done in bands of rows on up to
// `threads` threads.
QImage composite(QImage background, const QImage &foreground, QPoint at, RasterOp op, int threads = 1);

// Runs `jobs` (the whole list; --shard picks this run's share), `options.jobs` at a time, each
// output written whole or not at all, the stamps of --stamp and --stamps painted on each after
// its own foreground. Before any job runs: outputs given twice, and a --report that would replace
// an input, a list or an output, end the run (ExitUsageError); then `report` is opened for
// --report. Every failure goes to `reporter` naming the job and the cause, and the other jobs are
// still done; `report` gets a line per job. Returns ExitWritten or ExitFailed otherwise.
int runJobs(std::vector<Job> jobs, const Options &options, Reporter &reporter, Report &report);

} // namespace picunite::cli
