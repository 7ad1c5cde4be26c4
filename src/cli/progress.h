#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <mutex>

class QIODevice;

namespace picunite::cli {

// Where the batch speaks: error lines always, and a progress bar (done/total, rate, time left) when
// asked for. The bar counts jobs; a run of one job counts that job's rows instead, as a streamed
// composite writes them, and shows no bar at all when the job reports no rows (a picture taken
// whole is done in one step). Errors and the bar share one stream without tearing: the bar is
// taken off its line before an error is written and drawn again after. Safe to call from any
// thread.
class Reporter
{
public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic

    Reporter(QIODevice &stream, bool progressBar, Clock clock = {});

    void start(int total); // draws the bar at 0 of `total` jobs and starts the clock for the rate
    void error(const QString &message); // one line, the program's name in front
    void stepDone(); // one job finished, whether written, skipped or failed
    void rowsDone(qint64 done, qint64 total); // of the one job's picture; ignored in a run of several
    void finish(); // leaves the bar's final state on a line of its own

    // The bar as drawn after `done` of `total` in `elapsedMs` milliseconds, without the carriage
    // return or line clearing.
    static QString barLine(qint64 done, qint64 total, qint64 elapsedMs);

private:
    bool shownLocked() const;
    void drawLocked(bool force);
    void writeLocked(const QString &text);

    std::mutex m_mutex;
    QIODevice &m_stream;
    int m_total = 0;
    const bool m_progressBar;
    Clock m_clock;
    QElapsedTimer m_timer;
    qint64 m_start = 0;
    qint64 m_lastDraw = -1;
    int m_done = 0;
    bool m_countsRows = false;
    qint64 m_rowsDone = 0;
    qint64 m_rowsTotal = 0; // 0 until the first rows are reported
    qint64 m_drawnDone = -1; // what the bar counted when it was last drawn
    bool m_started = false;
    bool m_barShown = false;
};

// A file name as it may appear in a one-line message: quoted, with control characters escaped, so
// a name holding a newline cannot break the line or fake another message.
QString displayName(const QString &fileName);

} // namespace picunite::cli
