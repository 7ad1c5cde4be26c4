/*
 * Writes one compact JSON object per job to a file or to standard output. open() comes first;
 * add() then builds a job's text before taking the lock and writes it while holding it, so jobs
 * ending together wait only for the write. A failed write is remembered in a flag that close()
 * turns into its result. With no file open, add() does nothing and close() returns true.
 */
#include "cli/report.h"

#include "cli/jobs.h"
#include "cli/names.h"
#include "imagefiles/core/causes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cmath>

namespace picunite::cli {

namespace {

// JSON text holds no bytes that are not UTF-8: a name given so is shown as messages show it.
QString nameForReport(const QString &name)
{
    if (!names::isStandIn(name))
        return name;
    const QString shown = names::shown(names::originalBytes(name));
    // Drops the first and last characters, the quotes that a message puts around a name; the JSON
    // string has its own.
    return shown.mid(1, shown.size() - 2);
}

} // namespace

bool Report::open(const QString &fileName, imagefiles::Cause &cause)
{
    m_file.setFileName(fileName);
    // Cleared so that a failed open cannot report an error number left by an earlier call.
    errno = 0;
    // A lone dash selects standard output. Closing the QFile later flushes that handle but leaves
    // it open for the process.
    if (fileName == QLatin1String("-") ? m_file.open(stdout, QIODevice::WriteOnly)
                                       : m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    cause = imagefiles::causes::system(errno);
    return false;
}

QByteArray Report::line(const Job &job, JobStatus status, const Failure &failure, double seconds, qint64 pixelBytes)
{
    // QJsonObject keeps its keys sorted, so the order here is not the order in the output.
    QJsonObject object{
        {QStringLiteral("line"), qint64(job.line)},
        {QStringLiteral("foreground"), nameForReport(job.foreground)},
        {QStringLiteral("background"), nameForReport(job.background)},
        {QStringLiteral("output"), nameForReport(job.output)},
        {QStringLiteral("status"),
            status == JobStatus::Written       ? QStringLiteral("written")
                : status == JobStatus::Skipped ? QStringLiteral("skipped")
                                               : QStringLiteral("failed")},
        // Milliseconds are as much as a wall time over a file system can tell.
        {QStringLiteral("seconds"), std::round(seconds * 1000.0) / 1000.0},
        {QStringLiteral("pixel_bytes"), pixelBytes},
    };
    // The pointer may be null; a job with no stamps gets no key at all, not an empty array.
    if (job.stamps && !job.stamps->empty()) {
        QJsonArray stamps;
        for (const Stamp &stamp : *job.stamps)
            stamps.append(nameForReport(stamp.file));
        object.insert(QStringLiteral("stamps"), stamps);
    }
    if (status == JobStatus::Failed) {
        object.insert(QStringLiteral("cause"), QLatin1String(failure.cause.name()));
        object.insert(QStringLiteral("message"), failure.message);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void Report::add(const Job &job, JobStatus status, const Failure &failure, double seconds, qint64 pixelBytes)
{
    // The newline is part of the same buffer, so a line and its end go out in one write under the
    // lock.
    const QByteArray text = line(job, status, failure, seconds, pixelBytes) + '\n';
    std::lock_guard lock(m_mutex);
    if (!m_file.isOpen())
        return;
    // Unbuffered in effect: each line reaches the file as its job ends.
    if (m_file.write(text) != text.size() || !m_file.flush())
        m_failed = true;
}

bool Report::close()
{
    std::lock_guard lock(m_mutex);
    if (!m_file.isOpen())
        return true;
    // The flag is never reset, so one failed line makes the result false even if later ones
    // succeed.
    if (!m_file.flush())
        m_failed = true;
    m_file.close();
    return !m_failed;
}

} // namespace picunite::cli
