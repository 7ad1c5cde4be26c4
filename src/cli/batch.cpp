#include "batch.h"

#include "core/causes.h"
#include "foregrounds.h"
#include "imagefile.h"
#include "names.h"
#include "picturebox.h"
#include "progress.h"
#include "render.h"
#include "report.h"
#include "streaming.h"
#include "workpool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace picunite::cli {

namespace {

constexpr int StandardDotsPerMeter = 3780; // 96 dpi
// Decoded foregrounds kept for the jobs to come, beyond the ones jobs in flight hold.
constexpr qint64 ForegroundCacheBytes = qint64(256) << 20;
constexpr int ForegroundCacheEntries = 64;

// A new QImage takes its resolution from the screen (100 dpi in a process without one), a decoded
// one from its file; the window's pane on a standard screen, and under Qt Test, has 96 dpi, which
// the BMP header records. Pinned so both write the same bytes.
void pinResolution(QImage &image)
{
    image.setDotsPerMeterX(StandardDotsPerMeter);
    image.setDotsPerMeterY(StandardDotsPerMeter);
}

// The pixels of `image` under a new QImage that owns them through `image`, so the result carries
// none of the file's text, colour space or offset, as a fresh pane image carries none.
QImage bareView(QImage image)
{
    auto *owner = new QImage(std::move(image));
    uchar *const bits = owner->bits(); // held by nobody else: no copy
    return QImage(
        bits, owner->width(), owner->height(), owner->bytesPerLine(), owner->format(),
        [](void *held) { delete static_cast<QImage *>(held); }, owner);
}

QImage paintedInPlace(QImage background, const Painting &painting, int threads)
{
    QImage image = bareView(std::move(background));
    pinResolution(image);
    paintOnto(image, painting, threads);
    return image;
}

QImage renderedOver(const QImage &background, const Painting &painting, int threads)
{
    QImage out(background.size(), QImage::Format_RGB32);
    if (out.isNull())
        return out;
    pinResolution(out);
    renderPane(out, PaneLayers{DefaultPaneBackColor, &background}, &painting, threads);
    return out;
}

bool paintsInPlace(const QImage &background)
{
    return background.format() == QImage::Format_RGB32 && background.isDetached();
}

struct FileKey
{
    dev_t device;
    ino_t inode;
    bool operator==(const FileKey &) const = default;
};

size_t qHash(const FileKey &key, size_t seed = 0)
{
    return qHashMulti(seed, quint64(key.device), quint64(key.inode));
}

// Follows symbolic links, so a link to an input, or a hard link of one, is that input.
std::optional<struct stat> statOf(const QString &fileName)
{
    struct stat status
    { };
    if (::stat(QFile::encodeName(fileName).constData(), &status) != 0)
        return std::nullopt;
    return status;
}

bool notOlder(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// A second job writing an output an earlier one writes is refused, in every share alike. Only
// hashes of the names are kept, so the list is not held twice; names of equal hash are compared.
void refuseRepeatedOutputs(std::vector<Job> &jobs)
{
    const auto key = [](const Job &job) { return QDir::cleanPath(QFileInfo(job.output).absoluteFilePath()); };
    QMultiHash<size_t, std::size_t> byHash;
    byHash.reserve(qsizetype(jobs.size()));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job &job = jobs[i];
        const QString name = key(job);
        const size_t hash = qHash(name);
        const Job *first = nullptr;
        for (auto it = byHash.constFind(hash); it != byHash.cend() && it.key() == hash && !first; ++it)
            if (key(jobs[*it]) == name)
                first = &jobs[*it];
        if (!first) {
            byHash.insert(hash, i);
            continue;
        }
        job.refusal = first->line > 0
            ? Text::tr("not writing %1: line %2 already gives that output")
                  .arg(displayName(job.output))
                  .arg(first->line)
            : Text::tr("not writing %1 for background %2: background %3 already gives that output")
                  .arg(displayName(job.output), displayName(job.background), displayName(first->background));
    }
}

class Batch
{
public:
    Batch(std::vector<Job> jobs, const Options &options, Reporter &reporter, Report &report)
        : m_options(options)
        , m_reporter(reporter)
        , m_report(report)
        , m_foregrounds(ForegroundCacheBytes, ForegroundCacheEntries)
    {
        refuseRepeatedOutputs(jobs);
        QSet<QString> seen;
        for (const Job &job : jobs)
            for (const QString *name : {&job.foreground, &job.background})
                if (!seen.contains(*name)) {
                    seen.insert(*name);
                    if (const auto status = statOf(*name))
                        m_inputs.insert(FileKey{status->st_dev, status->st_ino}, *name);
                }
        m_jobs = shardOf(std::move(jobs), options.shardIndex, options.shardCount);
        for (const Job &job : m_jobs)
            m_foregrounds.expect(job.foreground);
    }

    std::size_t size() const { return m_jobs.size(); }

    // Stamps painted instead of one foreground (--stamp, --stamps).
    void setStamps(std::vector<Stamp> stamps) { m_stamps = std::move(stamps); }

    int run()
    {
        if (m_jobs.empty())
            return ExitWritten;
        const int workers = std::clamp(m_options.jobs, 1, int(m_jobs.size()));
        // Cores that no job keeps busy share out the rows of each composite.
        m_bandThreads = std::max(1, m_options.jobs / workers);
        // Each index is a worker that takes jobs until none are left, on the process's pool; the
        // composites' own bands nest on the same pool.
        parallelFor(
            workers, [this](int) { work(); }, workers - 1);
        return m_failed.load() == 0 ? ExitWritten : ExitFailed;
    }

private:
    void work()
    {
        for (;;) {
            const std::size_t index = m_next.fetch_add(1);
            if (index >= m_jobs.size())
                return;
            runOne(m_jobs[index]);
            m_reporter.stepDone();
        }
    }

    struct Outcome
    {
        JobStatus status = JobStatus::Written;
        imagefiles::Cause cause; // for the report: the cause alone
        QString message; // for standard error: the whole sentence; empty: nothing to say
        qint64 pixelBytes = 0;
    };

    void runOne(const Job &job)
    {
        QElapsedTimer timer;
        timer.start();
        Outcome outcome = attempt(job);
        if (outcome.status == JobStatus::Failed) {
            ++m_failed;
            if (!outcome.message.isEmpty())
                m_reporter.error(
                    job.line > 0 ? Text::tr("line %1: %2").arg(job.line).arg(outcome.message) : outcome.message);
        }
        if (m_report.isOpen())
            m_report.add(job, outcome.status, outcome.cause, double(timer.nsecsElapsed()) / 1e9, outcome.pixelBytes);
    }

    static Outcome failed(const imagefiles::Cause &cause, const QString &message)
    {
        return {JobStatus::Failed, cause, message, 0};
    }

    Outcome attempt(const Job &job)
    {
        if (!job.refusal.isEmpty())
            return failed(job.refusal, job.refusal);
        const auto output = statOf(job.output);
        if (output) {
            if (const auto input = m_inputs.constFind(FileKey{output->st_dev, output->st_ino});
                input != m_inputs.constEnd()) {
                const QString why = Text::tr("not writing %1: it would replace the input %2")
                                        .arg(displayName(job.output), displayName(*input));
                return failed(why, why);
            }
        }
        if (m_options.skipExisting && output && S_ISREG(output->st_mode) && upToDate(*output, job))
            return {JobStatus::Skipped, {}, {}, 0};

        names::aboutToWrite(job.output);
        Outcome outcome = make(job);
        names::written(job.output, outcome.status == JobStatus::Written);
        return outcome;
    }

    Outcome make(const Job &job)
    {
        if (std::optional<Outcome> done = streamed(job))
            return *done;
        const std::shared_future<ForegroundCache::Decoded> foreground = m_foregrounds.take(job.foreground);
        imagefiles::ReadResult background = imagefiles::readImageFile(job.background);
        const imagefiles::ReadResult &fore = *foreground.get();
        if (!fore) {
            const QString message
                = Text::tr("cannot open foreground %1: %2").arg(displayName(job.foreground), fore.cause);
            // On the command line every job has that one foreground: said once.
            const bool say = job.line > 0 || !m_foregroundReported.exchange(true);
            return failed(fore.cause, say ? message : QString());
        }
        if (!background)
            return failed(background.cause,
                Text::tr("cannot open background %1: %2").arg(displayName(job.background), background.cause));

        qint64 pixelBytes = background.image.sizeInBytes() + fore.image.sizeInBytes();
        QImage pixels = std::move(background.image);
        if (!paintsInPlace(pixels))
            pixelBytes += qint64(pixels.width()) * pixels.height() * 4;
        const QImage result = composite(std::move(pixels), fore.image, job.at, job.op, m_bandThreads);
        if (result.isNull()) {
            const imagefiles::Cause cause = imagefiles::causes::outOfMemory();
            return failed(cause, Text::tr("cannot composite onto %1: %2").arg(displayName(job.background), cause));
        }
        if (job.line > 0) // a job list's outputs may name folders still to be made
            QDir().mkpath(QFileInfo(job.output).path());
        const imagefiles::WriteResult written
            = imagefiles::writeImageFile(result, job.output, {m_options.format, m_options.sync});
        if (!written)
            return failed(written.cause, Text::tr("cannot save %1: %2").arg(displayName(job.output), written.cause));
        return {JobStatus::Written, {}, {}, pixelBytes};
    }

    // Large BMP and PNG backgrounds, and every job with stamps, go through the band pipeline;
    // nullopt leaves the job to the whole-picture path.
    std::optional<Outcome> streamed(const Job &job)
    {
        StreamRequest request;
        request.background = job.background;
        request.output = job.output;
        request.format = m_options.format;
        request.stamps = m_stamps.empty() ? std::vector<Stamp>{Stamp{job.foreground, job.at, job.op}} : m_stamps;
        request.syncNewFile = m_options.sync;
        request.threads = m_bandThreads;
        request.bandRows = bandRowsFromEnvironment();
        request.always = !m_stamps.empty() || request.bandRows > 0;
        const StreamResult result = streamComposite(request);
        if (result.verdict == StreamVerdict::Whole)
            return std::nullopt;
        if (result.verdict == StreamVerdict::Failed)
            return failed(result.problem, result.problem);
        return Outcome{JobStatus::Written, {}, {}, 0};
    }

    // As make judges: an output not older than either input is up to date.
    static bool upToDate(const struct stat &output, const Job &job)
    {
        const auto fore = statOf(job.foreground);
        const auto back = statOf(job.background);
        return fore && back && notOlder(output, *fore) && notOlder(output, *back);
    }

    const Options &m_options;
    Reporter &m_reporter;
    Report &m_report;
    std::vector<Job> m_jobs;
    QHash<FileKey, QString> m_inputs; // every input of the whole list, by identity
    ForegroundCache m_foregrounds;
    std::atomic<std::size_t> m_next{0};
    std::atomic<int> m_failed{0};
    std::atomic<bool> m_foregroundReported{false};
    int m_bandThreads = 1;
    std::vector<Stamp> m_stamps;
};

} // namespace

QImage composite(QImage background, const QImage &foreground, QPoint at, RasterOp op, int threads)
{
    // Past these bounds nothing is painted, as before; within them, shifting by a band's top
    // cannot overflow.
    at.setX(std::clamp(at.x(), -foreground.width(), background.width()));
    at.setY(std::clamp(at.y(), -foreground.height(), background.height()));
    const Painting painting{&foreground, at, op};
    // The window renders the back colour and the picture beneath the painting; for an opaque
    // background of the result's size that is exactly the background's pixels, so painting onto
    // them in place gives the window's result without a second picture-sized buffer.
    if (paintsInPlace(background))
        return paintedInPlace(std::move(background), painting, threads);
    return renderedOver(background, painting, threads);
}

int runJobs(std::vector<Job> jobs, const Options &options, Reporter &reporter, Report &report)
{
    std::vector<Stamp> stamps;
    for (const QString &text : options.stamps) {
        Stamp stamp;
        if (const QString problem = parseStamp(text, options.op, stamp); !problem.isEmpty()) {
            reporter.error(problem);
            return ExitUsageError;
        }
        stamps.push_back(stamp);
    }
    // A list that cannot be read fails the whole command before anything is written.
    if (!options.stampsFile.isEmpty())
        if (const QString problem = readStampList(options.stampsFile, options.op, stamps); !problem.isEmpty()) {
            reporter.error(problem);
            return ExitFailed;
        }
    Batch batch(std::move(jobs), options, reporter, report);
    batch.setStamps(std::move(stamps));
    reporter.start(int(batch.size()));
    const int status = batch.run();
    reporter.finish();
    return status;
}

} // namespace picunite::cli
