/*
 * Shows a run's progress as one line that is redrawn in place, and writes error lines to the same
 * stream. The calls that start, count, report and finish each take the mutex, then use the helpers
 * whose names end in Locked; those take no lock themselves and must be called with it held. Counts
 * are stored first, and drawLocked() then decides whether a redraw is due. Nothing is drawn before
 * start() has set the total.
 */
#include "cli/progress.h"

#include "cli/names.h"

#include <QIODevice>

#include <cmath>

namespace picunite::cli {

namespace {

constexpr int BarWidth = 30;
constexpr qint64 RedrawIntervalMs = 100;
const QString ClearLine = QStringLiteral("\r\x1b[K");

// Rounds up, so 59.2 seconds reads 1:00 and a wait not yet over never reads 0:00; 3725 seconds
// reads 1:02:05.
QString duration(double seconds)
{
    const qint64 s = qint64(std::ceil(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString displayName(const QString &fileName)
{
    return names::shown(names::originalBytes(fileName));
}

Reporter::Reporter(QIODevice &stream, bool progressBar, Clock clock)
    : m_stream(stream)
    , m_progressBar(progressBar)
    , m_clock(std::move(clock))
{
    // The fallback clock captures this, which is sound because the mutex member keeps a Reporter
    // from being copied or moved.
    if (!m_clock) {
        m_timer.start();
        m_clock = [this] { return m_timer.elapsed(); };
    }
}

void Reporter::start(int total)
{
    std::lock_guard lock(m_mutex);
    m_total = total;
    m_countsRows = total == 1;
    m_start = m_clock();
    m_started = true;
    drawLocked(true);
}

QString Reporter::barLine(qint64 done, qint64 total, qint64 elapsedMs)
{
    // Integer division rounds down, so the bar fills only at the end: 7 of 20 gives 10 cells of
    // 30. A total of 0 gives a full bar instead of dividing by zero.
    const int filled = total > 0 ? int(done * BarWidth / total) : BarWidth;
    QString line = QStringLiteral("%1/%2 [%3%4]")
                       .arg(done, QString::number(total).size())
                       .arg(total)
                       .arg(QString(filled, QLatin1Char('#')), QString(BarWidth - filled, QLatin1Char('.')));
    // Both must be above zero, as the rate divides by one and the time left by the rate. For 50 of
    // 200 after 10000 ms the rate is 5.00/s, and 150 / 5 gives 0:30 left.
    if (done > 0 && elapsedMs > 0) {
        const double rate = done * 1000.0 / double(elapsedMs);
        line += QStringLiteral("  %1/s").arg(rate, 0, 'f', rate < 10 ? 2 : 1);
        if (done < total)
            line += QStringLiteral("  %1 left").arg(duration((total - done) / rate));
        else
            line += elapsedMs < 60000 ? QStringLiteral("  %1 s in all").arg(elapsedMs / 1000.0, 0, 'f', 1)
                                      : QStringLiteral("  %1 in all").arg(duration(elapsedMs / 1000.0));
    } else {
        line += QStringLiteral("  --/s");
    }
    return line;
}

void Reporter::error(const QString &message)
{
    std::lock_guard lock(m_mutex);
    writeLocked((m_barShown ? ClearLine : QString()) + QStringLiteral("picunite-cli: ") + message + QLatin1Char('\n'));
    m_barShown = false;
    // Forced, since the redraw interval could otherwise leave the stream without its bar.
    drawLocked(true);
}

void Reporter::stepDone()
{
    std::lock_guard lock(m_mutex);
    ++m_done;
    if (!m_countsRows)
        drawLocked(m_done == m_total);
}

void Reporter::rowsDone(qint64 done, qint64 total)
{
    std::lock_guard lock(m_mutex);
    // Refusing a total of 0 keeps m_rowsTotal at 0, which shownLocked() takes to mean that no rows
    // were reported.
    if (!m_countsRows || total <= 0)
        return;
    m_rowsDone = done;
    m_rowsTotal = total;
    drawLocked(done == total);
}

void Reporter::finish()
{
    std::lock_guard lock(m_mutex);
    if (!shownLocked())
        return;
    // The last count may have been held back by the redraw interval, or an error may have taken
    // the bar away.
    if (!m_barShown || m_drawnDone != (m_countsRows ? m_rowsDone : m_done))
        drawLocked(true);
    writeLocked(QStringLiteral("\n"));
    m_barShown = false;
}

// A run of no jobs, and one whose single job reports no rows, has nothing to count.
bool Reporter::shownLocked() const
{
    return m_progressBar && m_started && m_total > 0 && !(m_countsRows && m_rowsTotal == 0);
}

void Reporter::drawLocked(bool force)
{
    if (!shownLocked())
        return;
    const qint64 now = m_clock();
    // A negative m_lastDraw means nothing has been drawn yet, so the first draw is not held back.
    if (!force && m_lastDraw >= 0 && now - m_lastDraw < RedrawIntervalMs)
        return;
    m_lastDraw = now;
    const qint64 done = m_countsRows ? m_rowsDone : m_done;
    writeLocked(ClearLine + barLine(done, m_countsRows ? m_rowsTotal : m_total, now - m_start));
    m_barShown = true;
    m_drawnDone = done;
}

void Reporter::writeLocked(const QString &text)
{
    m_stream.write(text.toUtf8());
}

} // namespace picunite::cli
