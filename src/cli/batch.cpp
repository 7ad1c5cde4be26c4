#include "cli/batch.h"

#include "base/workpool.h"
#include "cli/foregrounds.h"
#include "cli/names.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/streaming.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "picturebox/picturebox.h"
#include "picturebox/render.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace picunite::cli {

namespace {

constexpr int StandardDotsPerMeter = 3780; // 96 dpi
// Decoded foregrounds kept for the jobs to come, beyond the ones jobs in flight hold.
constexpr qint64 ForegroundCacheBytes = qint64(256) << 20;
constexpr int ForegroundCacheEntries = 64;
// Pixels of backgrounds held by all the jobs in flight together: a background above its job's
// share is streamed in bands of that share, so a list's peak stays near -j times one job however
// large its pictures are. PICUNITE_BATCH_BYTES=N sets it (the tests' knob).
constexpr qint64 JobsInFlightBytes = qint64(128) << 20;

qint64 jobsInFlightBytes()
{
    bool ok = false;
    const qint64 bytes = qgetenv("PICUNITE_BATCH_BYTES").toLongLong(&ok);
    return ok && bytes > 0 ? bytes : JobsInFlightBytes;
}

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

// The cause of an exception that ends a job: memory or descriptors the system would not give, or
// a thread it would not start; the batch goes on.
imagefiles::Cause causeOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc &) {
        return imagefiles::causes::outOfMemory();
    } catch (const std::system_error &e) {
        const int code = e.code().value();
        return code == EAGAIN ? imagefiles::causes::outOfMemory() : imagefiles::causes::system(code);
    } catch (...) {
        return imagefiles::causes::outOfMemory();
    }
}

// Where a result for standard output is written first, so its bytes are those of -o FILE.
QString standardOutputStandIn(const QByteArray &format)
{
    static std::atomic<int> count{0};
    return QDir::temp().filePath(
        QStringLiteral(".picunite-stdout-%1-%2.%3").arg(::getpid()).arg(count++).arg(suffixForFormat(format)));
}

// Copies the file to standard output and removes it; false with `cause` on a failed write.
bool sendToStandardOutput(const QString &file, imagefiles::Cause &cause)
{
    const QByteArray name = QFile::encodeName(file);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    ::unlink(name.constData());
    if (fd < 0) {
        cause = imagefiles::causes::system(errno);
        return false;
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0) {
                cause = imagefiles::causes::system(errno);
                ok = false;
            }
            break;
        }
        for (ssize_t done = 0; done < got && ok;) {
            const ssize_t wrote = ::write(STDOUT_FILENO, buffer.data() + done, std::size_t(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                cause = imagefiles::causes::system(wrote < 0 ? errno : EIO);
                ok = false;
            }
            done += std::max<ssize_t>(wrote, 0);
        }
        if (!ok)
            break;
    }
    ::close(fd);
    return ok;
}

class Batch
{
public:
    Batch(std::vector<Job> jobs, const QHash<FileKey, QString> &inputs, const Options &options, Reporter &reporter,
        Report &report)
        : m_options(options)
        , m_reporter(reporter)
        , m_report(report)
        , m_inputs(inputs)
        , m_foregrounds(ForegroundCacheBytes, ForegroundCacheEntries)
    {
        m_jobs = shardOf(std::move(jobs), options.shardIndex, options.shardCount);
        for (const Job &job : m_jobs)
            if (!job.foreground.isEmpty())
                m_foregrounds.expect(job.foreground);
    }

    std::size_t size() const { return m_jobs.size(); }

    int run()
    {
        if (m_jobs.empty())
            return ExitWritten;
        const int workers = std::clamp(m_options.jobs, 1, int(m_jobs.size()));
        // Cores that no job keeps busy share out the rows of each composite (-j may exceed them).
        m_bandThreads = std::max(1, std::min(m_options.jobs, availableProcessors()) / workers);
        m_wholeBudget = std::min(WholePictureBudget, jobsInFlightBytes() / workers);
        // Each index is a worker that takes jobs until none are left, on the process's pool; the
        // composites' own bands and decodes nest on the same pool.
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
        imagefiles::Cause cause;
        QString message; // the whole sentence, for standard error and the report
        qint64 pixelBytes = 0;
        bool said = false; // the message was given on standard error already, by an earlier job
    };

    void runOne(const Job &job)
    {
        QElapsedTimer timer;
        timer.start();
        Outcome outcome;
        try {
            outcome = attempt(job);
        } catch (...) {
            // Nothing may leave a worker: the job fails, the batch goes on.
            const imagefiles::Cause cause = causeOf(std::current_exception());
            outcome = failed(
                cause, Text::tr("cannot composite onto %1: %2").arg(displayName(job.background), cause.text()));
        }
        if (outcome.status == JobStatus::Failed) {
            ++m_failed;
            if (!outcome.said)
                m_reporter.error(
                    job.line > 0 ? Text::tr("line %1: %2").arg(job.line).arg(outcome.message) : outcome.message);
        }
        if (m_report.isOpen())
            m_report.add(job, outcome.status, {outcome.cause, outcome.message}, double(timer.nsecsElapsed()) / 1e9,
                outcome.pixelBytes);
    }

    static Outcome failed(const imagefiles::Cause &cause, const QString &message)
    {
        return {JobStatus::Failed, cause, message, 0};
    }
    static Outcome failed(const Failure &failure) { return failed(failure.cause, failure.message); }

    Outcome attempt(const Job &job)
    {
        if (!job.refusal.isEmpty())
            return failed(job.refusal, Text::tr("cannot save %1: %2").arg(displayName(job.output), job.refusal.text()));
        if (job.output == QLatin1String("-")) {
            Job toFile = job;
            toFile.output = standardOutputStandIn(job.format);
            Outcome outcome = make(toFile);
            imagefiles::Cause cause;
            if (outcome.status == JobStatus::Written && !sendToStandardOutput(toFile.output, cause))
                return failed(cause, Text::tr("cannot write to standard output: %1").arg(cause.text()));
            QFile::remove(toFile.output);
            return outcome;
        }
        const auto output = statOf(job.output);
        if (output) {
            if (const auto input = m_inputs.constFind(FileKey{output->st_dev, output->st_ino});
                input != m_inputs.constEnd()) {
                const QString why = Text::tr("not writing %1: it would replace the input %2")
                                        .arg(displayName(job.output), displayName(*input));
                return failed(imagefiles::causes::replacesInput(), why);
            }
        }
        if (m_options.skipExisting && output && S_ISREG(output->st_mode) && upToDate(*output, job))
            return {JobStatus::Skipped, {}, {}, 0};
        // Every path writes into a folder made here, with its parents, as mkdir -p makes them.
        errno = 0;
        if (!output && !names::makeFolderOf(job.output)) {
            const imagefiles::Cause cause = imagefiles::causes::system(errno ? errno : ENOENT);
            return failed(cause, Text::tr("cannot save %1: %2").arg(displayName(job.output), cause.text()));
        }
        return make(job);
    }

    Outcome make(const Job &job)
    {
        if (std::optional<Outcome> done = streamed(job))
            return *done;
        // The foreground decodes on the pool while this worker decodes the background.
        const std::shared_future<ForegroundCache::Decoded> foreground = m_foregrounds.take(job.foreground);
        imagefiles::ReadResult background;
        parallelFor(2, [&](int i) {
            if (i == 0)
                foreground.wait();
            else
                background = imagefiles::readImageFile(
                    job.background, {imagefiles::WindowLimits, m_bandThreads, keepsMetadata(m_options, job.format)});
        });
        const imagefiles::ReadResult &fore = *foreground.get();
        if (!fore) {
            Outcome outcome = failed(fore.cause,
                Text::tr("cannot open foreground %1: %2").arg(displayName(job.foreground), fore.cause.text()));
            // On the command line every job has that one foreground: said once.
            outcome.said = job.line == 0 && m_foregroundReported.exchange(true);
            return outcome;
        }
        if (!background)
            return failed(background.cause,
                Text::tr("cannot open background %1: %2").arg(displayName(job.background), background.cause.text()));

        qint64 pixelBytes = background.image.sizeInBytes() + fore.image.sizeInBytes();
        QImage pixels = std::move(background.image);
        if (!paintsInPlace(pixels))
            pixelBytes += qint64(pixels.width()) * pixels.height() * 4;
        const QPoint at = placedAt(pixels.size(), fore.image.size(), job.at, job.anchor);
        const QImage result = composite(std::move(pixels), fore.image, at, job.op, m_bandThreads);
        if (result.isNull()) {
            const imagefiles::Cause cause = imagefiles::causes::outOfMemory();
            return failed(
                cause, Text::tr("cannot composite onto %1: %2").arg(displayName(job.background), cause.text()));
        }
        const imagefiles::WriteOptions write = writeOptionsFor(m_options, job.format, background.metadata);
        const imagefiles::WriteResult written = imagefiles::writeImageFile(result, job.output, write);
        if (!written)
            return failed(
                written.cause, Text::tr("cannot save %1: %2").arg(displayName(job.output), written.cause.text()));
        return {JobStatus::Written, {}, {}, pixelBytes};
    }

    // Large backgrounds that can be read by rows, and every job with stamps, go through the band
    // pipeline; nullopt leaves the job to the whole-picture path.
    std::optional<Outcome> streamed(const Job &job)
    {
        StreamRequest request;
        request.background = job.background;
        request.output = job.output;
        request.format = job.format;
        request.quality = m_options.quality > 0 ? m_options.quality : DefaultQuality;
        request.keepMetadata = keepsMetadata(m_options, job.format);
        request.subsampling = m_options.subsampling;
        request.compression = m_options.compression;
        request.stamps = job.layers();
        request.syncNewFile = m_options.sync;
        request.threads = m_bandThreads;
        request.bandRows = bandRowsFromEnvironment();
        request.wholeBudget = m_wholeBudget;
        request.always = (job.stamps && !job.stamps->empty()) || request.bandRows > 0;
        const StreamResult result = streamComposite(request);
        if (result.verdict == StreamVerdict::Whole)
            return std::nullopt;
        if (result.verdict == StreamVerdict::Failed)
            return failed(result.problem);
        return Outcome{JobStatus::Written, {}, {}, result.pixelBytes};
    }

    // As make judges: an output not older than any of its inputs is up to date.
    static bool upToDate(const struct stat &output, const Job &job)
    {
        for (const QString &name : job.inputs()) {
            const auto input = statOf(name);
            if (!input || !notOlder(output, *input))
                return false;
        }
        return true;
    }

    const Options &m_options;
    Reporter &m_reporter;
    Report &m_report;
    std::vector<Job> m_jobs;
    const QHash<FileKey, QString> &m_inputs; // every input of the whole list, by identity
    ForegroundCache m_foregrounds;
    std::atomic<std::size_t> m_next{0};
    std::atomic<int> m_failed{0};
    std::atomic<bool> m_foregroundReported{false};
    int m_bandThreads = 1;
    qint64 m_wholeBudget = WholePictureBudget; // each job's share of JobsInFlightBytes
};

// Every file the jobs read, and the lists they came from, by identity.
QHash<FileKey, QString> inputsOf(const std::vector<Job> &jobs, const QStringList &lists)
{
    QHash<FileKey, QString> inputs;
    QSet<QString> seen;
    const auto add = [&](const QString &name) {
        if (seen.contains(name))
            return;
        seen.insert(name);
        if (const auto status = statOf(name))
            inputs.insert(FileKey{status->st_dev, status->st_ino}, name);
    };
    for (const QString &list : lists)
        if (!list.isEmpty() && list != QLatin1String("-"))
            add(list);
    if (!jobs.empty() && jobs.front().stamps)
        for (const Stamp &stamp : *jobs.front().stamps) // shared by every job
            add(stamp.file);
    for (const Job &job : jobs) {
        if (!job.foreground.isEmpty())
            add(job.foreground);
        add(job.background);
    }
    return inputs;
}

// Why --report FILE must not be written: it is an input, a list or one of the outputs.
QString reportRefusal(const QString &report, const std::vector<Job> &jobs, const QHash<FileKey, QString> &inputs)
{
    if (report.isEmpty() || report == QLatin1String("-"))
        return {};
    if (const auto status = statOf(report))
        if (const auto input = inputs.constFind(FileKey{status->st_dev, status->st_ino}); input != inputs.constEnd())
            return Text::tr("not writing the report %1: it would replace the input %2")
                .arg(displayName(report), displayName(*input));
    const QString key = fileKey(report);
    for (const Job &job : jobs)
        if (job.output != QLatin1String("-") && fileKey(job.output) == key)
            return Text::tr("not writing the report %1: it is the output of %2")
                .arg(displayName(report),
                    job.line > 0 ? Text::tr("line %1").arg(job.line) : displayName(job.background));
    return {};
}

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

QString reportRefusal(const Options &options, const std::vector<Job> &jobs)
{
    if (options.report.isEmpty() || options.report == QLatin1String("-"))
        return {};
    return reportRefusal(options.report, jobs, inputsOf(jobs, {options.jobsFile, options.stampsFile}));
}

int runJobs(std::vector<Job> jobs, const Options &options, Reporter &reporter, Report &report)
{
    const QHash<FileKey, QString> inputs = inputsOf(jobs, {options.jobsFile, options.stampsFile});
    if (!options.report.isEmpty())
        if (imagefiles::Cause cause; !report.open(options.report, cause)) {
            reporter.error(Text::tr("cannot write the report %1: %2").arg(displayName(options.report), cause.text()));
            return ExitUsageError;
        }

    Batch batch(std::move(jobs), inputs, options, reporter, report);
    reporter.start(int(batch.size()));
    const int status = batch.run();
    reporter.finish();
    return status;
}

} // namespace picunite::cli
