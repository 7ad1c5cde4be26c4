#pragma once

#include "imagefiles/core/causes.h"

#include <QFile>
#include <QString>

#include <mutex>

namespace picunite::cli {

struct Job;

enum class JobStatus { Written, Skipped, Failed };

// Why a job failed: the cause, for programs, and the sentence naming the file, for people.
struct Failure
{
    imagefiles::Cause cause;
    QString message;
    bool isEmpty() const { return cause.isEmpty(); }
};

// The machine-readable account of a run, JSON Lines: one object per job, in the order the jobs
// finish, each line written whole as its job ends, so a report of a killed run holds every job
// that finished. Keys: "line" (in the job list; 0 for a job of the command line), "foreground",
// "background", "stamps" (jobs with stamps only: their files, in order), "output", "status" ("written", "skipped" or
// "failed"), "cause" (failed only: the identity of the cause, imagefiles::Cause::name(), such as "truncated"),
// "message" (failed only: the sentence said on standard error, naming the file and the cause's text), "seconds" (the
// job's wall time) and "pixel_bytes" (the pixel memory the job held at its peak: background, foreground and result).
// Safe to call from any thread.
class Report
{
public:
    // False, with `cause` set, when the file cannot be created.
    bool open(const QString &fileName, imagefiles::Cause &cause);
    bool isOpen() const { return m_file.isOpen(); }

    void add(const Job &job, JobStatus status, const Failure &failure, double seconds, qint64 pixelBytes);

    // False when a line could not be written (a full disk); the run then fails.
    bool close();

    // One job's line, without the newline.
    static QByteArray line(const Job &job, JobStatus status, const Failure &failure, double seconds, qint64 pixelBytes);

private:
    std::mutex m_mutex;
    QFile m_file;
    bool m_failed = false;
};

} // namespace picunite::cli
