#include "jobs.h"

#include "names.h"
#include "progress.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QStringDecoder>

#include <optional>

namespace picunite::cli {

namespace {

constexpr qsizetype MinColumns = 3;
constexpr qsizetype MaxColumns = 5;

// `bytes` as text, or nothing when they are not UTF-8.
std::optional<QString> utf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::vector<Job> jobsFromCommandLine(const Options &options)
{
    std::vector<Job> jobs;
    jobs.reserve(std::size_t(options.backgrounds.size()));
    for (const QString &background : options.backgrounds)
        jobs.push_back(Job{0, options.foreground, background,
            options.output.isEmpty() ? outputNameFor(background, options.outDir, options.format) : options.output,
            options.op, options.offsetPixels(), {}});
    return jobs;
}

JobList readJobList(QIODevice &in, const QString &listName, const Options &defaults)
{
    JobList list;
    // Line by line, so the list is held once, as its jobs, and not also as bytes and as text.
    for (qsizetype number = 1; !in.atEnd(); ++number) {
        QByteArray bytes = in.readLine();
        if (bytes.endsWith('\n'))
            bytes.chop(1);
        const std::optional<QString> text = utf8(bytes);
        if (!text) {
            list.jobs.clear();
            list.errors = QStringList{
                Text::tr("%1, line %2: the job list is not UTF-8 text").arg(displayName(listName)).arg(number)};
            return list;
        }
        QString line = *text;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
            continue;
        const auto fail = [&](const QString &message) {
            list.errors << Text::tr("%1, line %2: %3").arg(displayName(listName)).arg(number).arg(message);
        };
        const QStringList columns = line.split(QLatin1Char('\t'));
        if (columns.size() < MinColumns || columns.size() > MaxColumns) {
            fail(Text::tr("%1 columns separated by tabs; a job has 3 to 5: FOREGROUND, BACKGROUND, OUTPUT, "
                          "MODE, X,Y")
                     .arg(columns.size()));
            continue;
        }
        Job job{number, columns[0], columns[1], columns[2], defaults.op, defaults.offsetPixels(), {}};
        if (job.foreground.isEmpty() || job.background.isEmpty() || job.output.isEmpty()) {
            fail(Text::tr("an empty name in the first three columns"));
            continue;
        }
        if (columns.size() > 3 && !columns[3].isEmpty()) {
            const auto op = parseMode(columns[3]);
            if (!op) {
                fail(Text::tr("unknown mode '%1' (and, xor or cover)").arg(columns[3]));
                continue;
            }
            job.op = *op;
        }
        if (columns.size() > 4 && !columns[4].isEmpty()) {
            const auto at = parseOffset(columns[4]);
            if (!at) {
                fail(Text::tr("the offset needs X,Y as two whole numbers, not '%1'").arg(columns[4]));
                continue;
            }
            job.at = defaults.toPixels(*at);
        }
        list.jobs.push_back(std::move(job));
    }
    return list;
}

std::vector<Job> shardOf(std::vector<Job> jobs, int index, int count)
{
    if (count <= 1)
        return jobs;
    std::vector<Job> share;
    share.reserve(jobs.size() / std::size_t(count) + 1);
    for (std::size_t i = std::size_t(index - 1); i < jobs.size(); i += std::size_t(count))
        share.push_back(std::move(jobs[i]));
    return share;
}

QString outputNameFor(const QString &background, const QString &outDir, const QByteArray &format)
{
    if (QString standIn = names::outputNameFor(background, outDir, suffixForFormat(format)); !standIn.isEmpty())
        return standIn;
    const QFileInfo info(background);
    QString base = info.completeBaseName();
    if (base.isEmpty()) // ".hidden": the whole name, not an empty one
        base = info.fileName();
    return QDir(outDir).filePath(base + QLatin1Char('.') + suffixForFormat(format));
}

} // namespace picunite::cli
