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
// Below these a band's thread costs more than it saves.
constexpr qint64 MinBandPixels = 256 * 1024;
constexpr int MinBandRows = 64;

struct FileIdentity
{
    dev_t device;
    ino_t inode;
    QString name;
};

// Follows symbolic links, so a link to an input, or a hard link of one, is that input.
std::optional<FileIdentity> identityOf(const QString &fileName)
{
    struct stat status {};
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
        Job job{background, options.output.isEmpty() ? outputNameFor(background, options.outDir, options.format)
                                                     : options.output,
                {}};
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
        m_foreground = std::async(std::launch::async, [name = m_options.foreground] { return LoadPicture(name); })
                           .share();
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
            m_reporter.error(QStringLiteral("cannot open foreground %1: %2")
                                 .arg(displayName(m_options.foreground), fg.cause));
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
        const QImage result =
            composite(background.picture->image(), foreground.image(), m_at, m_options.op, m_bandThreads);
        background = {};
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

QImage composite(const QImage &background, const QImage &foreground, QPoint at, RasterOp op, int threads)
{
    QImage out(background.size(), QImage::Format_RGB32);
    if (out.isNull())
        return out;
    // A new QImage takes its resolution from the screen, and a process without one gets 100 dpi;
    // the window's pane on a standard screen, and under Qt Test, has 96 dpi, which the BMP header
    // records. Pinned so both write the same bytes.
    out.setDotsPerMeterX(StandardDotsPerMeter);
    out.setDotsPerMeterY(StandardDotsPerMeter);

    // Past these bounds nothing is painted, as before; within them, shifting by a band's top
    // cannot overflow.
    at.setX(std::clamp(at.x(), -foreground.width(), out.width()));
    at.setY(std::clamp(at.y(), -foreground.height(), out.height()));

    // renderPane writes each row from that row of the layers and of the painting alone, so the
    // result split into bands of rows, each rendered as a pane of its own, is the same to the bit.
    const auto renderBand = [&](int top, int rows) {
        QImage band(out.scanLine(top), out.width(), rows, out.bytesPerLine(), out.format());
        const QImage beneath(background.constScanLine(top), background.width(), rows, background.bytesPerLine(),
                             background.format());
        const Painting painting{&foreground, at - QPoint(0, top), op};
        renderPane(band, PaneLayers{DefaultPaneBackColor, &beneath}, &painting);
    };
    const qint64 pixels = qint64(out.width()) * out.height();
    const int bands = int(std::clamp<qint64>(std::min<qint64>(pixels / MinBandPixels, out.height() / MinBandRows), 1,
                                             std::max(1, threads)));
    std::vector<std::thread> helpers;
    helpers.reserve(bands - 1);
    const auto bandTop = [&](int i) { return int(qint64(out.height()) * i / bands); };
    for (int i = 1; i < bands; ++i)
        helpers.emplace_back(renderBand, bandTop(i), bandTop(i + 1) - bandTop(i));
    renderBand(0, bandTop(1));
    for (std::thread &t : helpers)
        t.join();
    return out;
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
                               .arg(displayName(options.outDir), dir.exists() ? QStringLiteral("不是文件夹")
                                                                               : QStringLiteral("文件夹不存在")));
            return ExitFailed;
        }
    }
    const int status = Batch(options, reporter).run();
    reporter.finish();
    return status;
}

} // namespace picunite::cli
