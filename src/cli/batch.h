#pragma once

#include "cli/jobs.h"
#include "cli/options.h"
#include "picturebox/rasterops.h"

#include <QImage>
#include <QPoint>

#include <vector>

namespace picunite::cli {

class Reporter;
class Report;

enum ExitStatus : int {
    ExitWritten = 0, // every output was written (or skipped as up to date)
    ExitFailed = 1, // some job failed; the others were done
    // Found before the first job runs: the arguments, a list that cannot be read or is
    // malformed, an output named twice, a report or an output folder that cannot be; no job ran.
    ExitUsageError = 2,
};

// The window's composite of one background and one foreground, pixel for pixel: a result the
// background's size, beneath it the panes' back colour with the background drawn over it
// (source-over where it has transparency), the foreground painted at `at` by `op`, clipped.
// Null when the result's memory cannot be had. An opaque background held by nobody else is
// painted on in place and returned as the result. Large results are done in bands of rows on up to
// `threads` threads.
QImage composite(QImage background, const QImage &foreground, QPoint at, RasterOp op, int threads = 1);

// Why --report must not be written, found before any job runs: it names an input, a list or one
// of the outputs of `jobs`. Empty when it may be.
QString reportRefusal(const Options &options, const std::vector<Job> &jobs);

// Runs `jobs` (the whole list, checked: prepareJobs, reportRefusal; --shard picks this run's
// share), `options.jobs` at a time, each output written whole or not at all, with the stamps
// each job holds painted after its own foreground. First `report` is opened for --report (when it
// cannot be, nothing runs: ExitUsageError). Every failure goes to `reporter` naming the job and
// the cause, and the other jobs are still done; `report` gets a line per job. Returns ExitWritten,
// or ExitFailed when a job failed.
int runJobs(std::vector<Job> jobs, const Options &options, Reporter &reporter, Report &report);

} // namespace picunite::cli
