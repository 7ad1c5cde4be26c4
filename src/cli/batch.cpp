#include "batch.h"

#include "picturebox.h"
#include "picturefile.h"
#include "progress.h"
#include "render.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace picunite::cli {

namespace {

constexpr int StandardDotsPerMeter = 3780; // 96 dpi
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

struct FileIdentity
{
    dev_t device;
    ino_t inode;
    QString name;
};

// Follows symbolic links, so a link to an input, or a hard link of one, is that input.
std::optional<FileIdentity> identityOf(const QString &fileName)
{
    struct stat status
    { };
    if (::stat(QFile::encodeName(fileName).constData(), &status) != 0)
        return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino, fileName};
}

struct Job
{
    QString background;
    QString output;
    QString refusal; // set when this output must not be written at all
};

std::vector<Job> planJobs(const Options &options)
{
    std::vector<Job> jobs;
    QHash<QString, QString> takenBy; // absolute output name -> the background that claimed it
    for (const QString &background : options.backgrounds) {
        Job job{background,
            options.output.isEmpty() ? outputNameFor(background, options.outDir, options.format) : options.output, {}};
        const QString key = QDir::cleanPath(QFileInfo(job.output).absoluteFilePath());
        if (const auto earlier = takenBy.constFind(key); earlier != takenBy.constEnd())
            job.refusal = QStringLiteral("not writing %1 for background %2: background %3 already gives that output")
                              .arg(displayName(job.output), displayName(background), displayName(*earlier));
        else
            takenBy.insert(key, background);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

class Batch
{
public:
    Batch(const Options &options, Reporter &reporter)
        : m_options(options)
        , m_reporter(reporter)
        , m_jobs(planJobs(options))
        , m_at(options.offsetPixels())
    {
        if (auto id = identityOf(options.foreground))
            m_inputs.push_back(*id);
        for (const QString &background : options.backgrounds)
            if (auto id = identityOf(background))
                m_inputs.push_back(*id);
    }

    int run()
    {
        // The foreground is decoded while the first backgrounds are, not before them.
        m_foreground
            = std::async(std::launch::async, [name = m_options.foreground] { return LoadPicture(name); }).share();
        const int workers = std::clamp(m_options.jobs, 1, int(m_jobs.size()));
        // Cores that no background keeps busy share out the rows of each composite.
        m_bandThreads = std::max(1, m_options.jobs / workers);
        std::vector<std::thread> threads;
        threads.reserve(workers - 1);
        for (int i = 1; i < workers; ++i)
            threads.emplace_back([this] { work(); });
        work();
        for (std::thread &t : threads)
            t.join();

        if (const LoadResult &fg = m_foreground.get(); !fg) {
            m_reporter.error(
                QStringLiteral("cannot open foreground %1: %2").arg(displayName(m_options.foreground), fg.cause));
            return ExitFailed;
        }
        return m_failed.load() == 0 ? ExitWritten : ExitFailed;
    }

private:
    void work()
    {
        for (;;) {
            const std::size_t index = m_next.fetch_add(1);
            if (index >= m_jobs.size())
                return;
            const Job &job = m_jobs[index];
            QString problem = job.refusal.isEmpty() ? overwritesInput(job.output) : job.refusal;
            LoadResult background;
            if (problem.isEmpty())
                background = LoadPicture(job.background);
            const LoadResult &foreground = m_foreground.get();
            if (!foreground)
                return; // reported once, by run()
            if (problem.isEmpty() && !background)
                problem = QStringLiteral("cannot open background %1: %2")
                              .arg(displayName(job.background), background.cause);
            if (problem.isEmpty())
                problem = compositeAndSave(job, std::move(background), *foreground.picture);
            if (!problem.isEmpty()) {
                ++m_failed;
                m_reporter.error(problem);
            }
            m_reporter.stepDone();
        }
    }

    QString compositeAndSave(const Job &job, LoadResult background, const Picture &foreground)
    {
        QImage pixels = background.picture->image();
        background = {}; // the Picture was this job's alone, so now its pixels are
        const QImage result = composite(std::move(pixels), foreground.image(), m_at, m_options.op, m_bandThreads);
        if (result.isNull())
            return QStringLiteral("cannot composite onto %1: not enough memory").arg(displayName(job.background));
        if (const SaveResult saved = SavePicture(result, job.output, m_options.format); !saved)
            return QStringLiteral("cannot save %1: %2").arg(displayName(job.output), saved.cause);
        return {};
    }

    QString overwritesInput(const QString &output) const
    {
        const auto target = identityOf(output);
        if (!target)
            return {};
        for (const FileIdentity &input : m_inputs)
            if (input.device == target->device && input.inode == target->inode)
                return QStringLiteral("not writing %1: it would replace the input %2")
                    .arg(displayName(output), displayName(input.name));
        return {};
    }

    const Options &m_options;
    Reporter &m_reporter;
    const std::vector<Job> m_jobs;
    const QPoint m_at;
    std::vector<FileIdentity> m_inputs;
    std::shared_future<LoadResult> m_foreground;
    std::atomic<std::size_t> m_next{0};
    std::atomic<int> m_failed{0};
    int m_bandThreads = 1;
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
    if (background.format() == QImage::Format_RGB32 && background.isDetached())
        return paintedInPlace(std::move(background), painting, threads);
    return renderedOver(background, painting, threads);
}

QString outputNameFor(const QString &background, const QString &outDir, const QByteArray &format)
{
    const QFileInfo info(background);
    QString base = info.completeBaseName();
    if (base.isEmpty()) // ".hidden": the whole name, not an empty one
        base = info.fileName();
    return QDir(outDir).filePath(base + QLatin1Char('.') + suffixForFormat(format));
}

int runBatch(const Options &options, Reporter &reporter)
{
    if (!options.outDir.isEmpty()) {
        const QFileInfo dir(options.outDir);
        if (!dir.isDir()) {
            reporter.error(QStringLiteral("cannot write into %1: %2")
                               .arg(displayName(options.outDir),
                                   dir.exists() ? QStringLiteral("不是文件夹") : QStringLiteral("文件夹不存在")));
            return ExitFailed;
        }
    }
    reporter.start();
    const int status = Batch(options, reporter).run();
    reporter.finish();
    return status;
}

} // namespace picunite::cli
