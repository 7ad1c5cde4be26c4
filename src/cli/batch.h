#pragma once

#include "options.h"
#include "rasterops.h"

#include <QImage>
#include <QPoint>
#include <QString>

namespace picunite::cli {

class Reporter;

enum ExitStatus : int {
    ExitWritten = 0, // every output was written
    ExitFailed = 1, // some input or output failed; the others were done
    ExitUsageError = 2, // the command line was wrong; nothing was read or written
};

// The window's composite of one background and one foreground, pixel for pixel: a result the
// background's size, beneath it the panes' back colour with the background drawn over it
// (source-over where it has transparency), the foreground painted at `at` by `op`, clipped.
// Null when the result's memory cannot be had. An opaque background held by nobody else is
// painted on in place and returned as the result. Large results are done in bands of rows on up to
// `threads` threads.
QImage composite(QImage background, const QImage &foreground, QPoint at, RasterOp op, int threads = 1);

// The output written under --out-dir for `background`: its name without the last suffix, with the
// format's suffix ("a.b.png" -> "DIR/a.b.bmp").
QString outputNameFor(const QString &background, const QString &outDir, const QByteArray &format);

// Reads the foreground once and composites it onto every background, `options.jobs` at a time,
// each result written whole or not at all. Every failure goes to `reporter` naming the file and
// the cause, and the other backgrounds are still done. Returns ExitWritten or ExitFailed.
int runBatch(const Options &options, Reporter &reporter);

} // namespace picunite::cli
