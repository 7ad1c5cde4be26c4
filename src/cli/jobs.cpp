/*
 * Turns a command line or a tab-separated job list into jobs that can run, and gathers what is
 * wrong with them before any output is written. prepareJobs leads: it parses the stamps, builds
 * the jobs from one of the two sources, hands them the one shared stamp vector, then compares
 * their outputs and looks at the output folder. Faults are added to PreparedJobs::errors instead
 * of stopping the pass, so a caller must look at the errors before it uses the jobs beside them.
 * The remaining functions give names and formats to outputs, tell whether two names reach one
 * file, and split a list into shares.
 */
#include "cli/jobs.h"

#include "cli/names.h"
#include "cli/progress.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/formats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QStringDecoder>

#include <QHash>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::cli {

namespace {

// The message in readJobLine spells out "3 to 5" and the column names, so it has to change
// together with these two limits.
constexpr qsizetype MinColumns = 3;
constexpr qsizetype MaxColumns = 5;

// `bytes` as text, or nothing when they are not UTF-8.
std::optional<QString> utf8(QByteArrayView bytes)
{
    // Stateless makes a sequence cut short at the end of `bytes` an error; otherwise the decoder
    // would hold it back for a next call that does not come. The conversion runs on assignment to
    // the QString, so hasError() has to be asked after it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The lines of a device as their bytes, NUL bytes and all, to the very end: QIODevice::readLine
// stops at a NUL on a stream (it reads with fgets), and atEnd() comes too early on a pipe.
class LineReader
{
public:
    explicit LineReader(QIODevice &in)
        : m_in(in)
    { }

    // Gives the next line without its newline, and false once the data is used up. A last line
    // without a newline still counts: "a\nb" gives "a", "b", then false, while "a\n" gives "a",
    // then false and no empty line.
    bool next(QByteArray &line)
    {
        for (;;) {
            if (const qsizetype newline = m_buffer.indexOf('\n', m_pos); newline >= 0) {
                line = m_buffer.mid(m_pos, newline - m_pos);
                m_pos = newline + 1;
                return true;
            }
            if (m_ended) {
                if (m_pos >= m_buffer.size())
                    return false;
                line = m_buffer.mid(m_pos);
                m_pos = m_buffer.size();
                return true;
            }
            // What is left from m_pos on is the start of an unfinished line. Dropping the bytes
            // before it keeps the buffer to that line and one chunk, and m_pos, an index into the
            // buffer, must go back to 0 with it. A line longer than a chunk grows over several
            // rounds.
            m_buffer.remove(0, m_pos);
            m_pos = 0;
            char chunk[64 * 1024];
            const qint64 got = m_in.read(chunk, sizeof chunk);
            if (got <= 0)
                m_ended = true;
            else
                m_buffer.append(chunk, got);
        }
    }

private:
    QIODevice &m_in;
    QByteArray m_buffer;
    // Where the next line starts in m_buffer; the bytes before it have been handed out.
    qsizetype m_pos = 0;
    bool m_ended = false;
};

} // namespace

// The order is the painting order, so the foreground comes first, carrying the job's own place,
// mode and anchor. Without a foreground the result is the stamps alone, and without either it is
// empty.
std::vector<Stamp> Job::layers() const
{
    std::vector<Stamp> all;
    all.reserve(1 + (stamps ? stamps->size() : 0));
    if (!foreground.isEmpty())
        all.push_back(Stamp{foreground, at, op, anchor});
    if (stamps)
        all.insert(all.end(), stamps->begin(), stamps->end());
    return all;
}

QStringList Job::inputs() const
{
    QStringList names;
    if (!foreground.isEmpty())
        names << foreground;
    if (stamps)
        for (const Stamp &stamp : *stamps)
            names << stamp.file;
    names << background;
    return names;
}

// `line` stays 0 in these jobs, which is how repeatedOutputs knows to name the backgrounds in its
// message and not line numbers.
std::vector<Job> jobsFromCommandLine(const Options &options)
{
    std::vector<Job> jobs;
    jobs.reserve(std::size_t(options.backgrounds.size()));
    for (const QString &background : options.backgrounds) {
        Job job;
        job.foreground = options.foreground;
        job.background = background;
        if (options.output.isEmpty()) {
            // The format is settled before the name, because outputNameFor picks the suffix from
            // it.
            job.format = options.formatGiven ? options.format : outputFormatFor(background);
            job.output = outputNameFor(background, options.outDir, job.format);
        } else {
            job.output = options.output;
            job.format = outputFormat(options, options.output);
        }
        job.op = options.op;
        job.at = options.offsetPixels();
        job.anchor = options.anchor;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

QString fileKey(const QString &fileName)
{
    // Made absolute and cleaned first, so "out.bmp" and "./out.bmp" agree even when neither file
    // exists yet and realpath fails for the whole name.
    const QByteArray name = QFile::encodeName(QDir::cleanPath(QFileInfo(fileName).absoluteFilePath()));
    char resolved[PATH_MAX];
    if (::realpath(name.constData(), resolved))
        return QFile::decodeName(resolved);
    // The deepest folder that exists, resolved, and the rest as given.
    qsizetype cut = name.size();
    // Each round cuts one more component off the end until the front part resolves. If /data links
    // to /mnt/d and has no folder "new", "/data/new/out.bmp" fails at "/data/new", then resolves
    // at "/data" and gives "/mnt/d/new/out.bmp". The loop ends at the leading slash, since the
    // root needs no resolving.
    while ((cut = name.lastIndexOf('/', cut - 1)) > 0) {
        if (::realpath(name.left(cut).constData(), resolved))
            return QFile::decodeName(QByteArray(resolved) + name.mid(cut));
    }
    return QFile::decodeName(name);
}

QStringList repeatedOutputs(const std::vector<Job> &jobs, qsizetype *more)
{
    QStringList messages;
    qsizetype extra = 0;
    // Only hashes of the keys are kept, so the list is not held twice; keys of equal hash are
    // compared.
    QMultiHash<size_t, std::size_t> byHash;
    byHash.reserve(qsizetype(jobs.size()));
    std::vector<QString> keys; // of the jobs whose hash came up before, made as needed
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job &job = jobs[i];
        // Standard output is no file; fileKey would take "-" for a file of that name in the
        // current folder.
        if (job.output == QLatin1String("-"))
            continue;
        const QString key = fileKey(job.output);
        const size_t hash = qHash(key);
        const Job *first = nullptr;
        // Entries of equal hash lie next to each other in a QMultiHash, so the walk ends at the
        // first other hash. Equal hashes do not prove equal names, so the earlier job's key is
        // worked out again and compared.
        for (auto it = byHash.constFind(hash); it != byHash.cend() && it.key() == hash && !first; ++it)
            if (fileKey(jobs[*it].output) == key)
                first = &jobs[*it];
        if (!first) {
            byHash.insert(hash, i);
            continue;
        }
        if (messages.size() >= MaxListErrors) {
            ++extra;
            continue;
        }
        messages << (first->line > 0
                ? Text::tr("line %1: %2 is already the output of line %3")
                      .arg(job.line)
                      .arg(displayName(job.output))
                      .arg(first->line)
                : Text::tr("backgrounds %1 and %2 both give %3")
                      .arg(displayName(first->background), displayName(job.background), displayName(job.output)));
    }
    if (more)
        *more = extra;
    return messages;
}

namespace {

// The job on a line of the list, split into its columns: in `job`, or what is wrong with it.
QString readJobLine(const QStringList &columns, qsizetype number, const Options &defaults, Job &job)
{
    // The first fault found ends the check, so a line gives one message at most. Empty fields
    // count as columns: three names followed by a tab make four columns, the last being an empty
    // mode.
    if (columns.size() < MinColumns || columns.size() > MaxColumns) {
        return Text::tr("%1 columns separated by tabs; a job has 3 to 5: FOREGROUND, BACKGROUND, OUTPUT, "
                        "MODE, X,Y")
            .arg(columns.size());
    }
    job.line = number;
    job.foreground = columns[0];
    job.background = columns[1];
    job.output = columns[2];
    // The defaults go in first; the optional columns further down replace them when they are
    // filled.
    job.op = defaults.op;
    job.at = defaults.offsetPixels();
    job.anchor = defaults.anchor;
    if (job.foreground.isEmpty() || job.background.isEmpty() || job.output.isEmpty())
        return Text::tr("an empty name in the first three columns");
    // The system ends a name at a NUL: "a<NUL>b" would be written as "a".
    if (job.foreground.contains(QChar(0)) || job.background.contains(QChar(0)) || job.output.contains(QChar(0)))
        return Text::tr("a name holds a NUL byte");
    if (job.output == QLatin1String("-"))
        return Text::tr("'-' as an output: only -o writes to standard output");
    if (!onlySuffix(job.output).isEmpty())
        return Text::tr("the output %1 names no file, only a suffix").arg(displayName(job.output));
    if (job.foreground == QLatin1String("-") || job.background == QLatin1String("-"))
        return Text::tr("'-' as an input: standard input is for a picture on the command line");
    // With -f the format does not depend on the name, so a suffix that names no format is let
    // through.
    if (!defaults.formatGiven && !formatForName(job.output))
        return unknownSuffix(job.output);
    job.format = outputFormat(defaults, job.output);
    // An empty mode keeps the default, so an offset can be given without one by leaving two tabs
    // in a row before it.
    if (columns.size() > 3 && !columns[3].isEmpty()) {
        const auto op = parseMode(columns[3]);
        if (!op)
            return Text::tr("unknown mode '%1' (and, xor or cover)").arg(columns[3]);
        job.op = *op;
    }
    if (columns.size() > 4 && !columns[4].isEmpty()) {
        const auto at = parseOffset(columns[4]);
        if (!at)
            return Text::tr("the offset needs X,Y as two whole numbers, not '%1'").arg(columns[4]);
        // Job::at is in pixels, while the column is in the unit the options chose.
        job.at = defaults.toPixels(*at);
    }
    return {};
}

} // namespace

JobList readJobList(QIODevice &in, const QString &listName, const Options &defaults)
{
    JobList list;
    // Line by line, so the list is held once, as its jobs, and not also as bytes and as text.
    LineReader lines(in);
    QByteArray bytes;
    // The number goes up for skipped and faulty lines too, so it matches what an editor shows.
    for (qsizetype number = 1; lines.next(bytes); ++number) {
        const std::optional<QString> text = utf8(bytes);
        if (!text) {
            // One such line refuses the list as a whole: the jobs already read are dropped and
            // this message replaces those gathered before it.
            list.jobs.clear();
            list.errors = QStringList{
                Text::tr("%1, line %2: the job list is not UTF-8 text").arg(displayName(listName)).arg(number)};
            return list;
        }
        QString line = *text;
        // Taken off before the split, or the CR of a CR LF ending would become part of the last
        // column, such as the output's name.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Trimming removes tabs as well, so a line of nothing but tabs is skipped and not reported
        // for empty names.
        if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
            continue;
        const auto fail = [&](const QString &message) {
            if (list.errors.size() < MaxListErrors)
                list.errors << Text::tr("%1, line %2: %3").arg(displayName(listName)).arg(number).arg(message);
            else
                ++list.moreErrors;
        };
        const QStringList columns = line.split(QLatin1Char('\t'));
        Job job;
        if (const QString fault = readJobLine(columns, number, defaults, job); !fault.isEmpty()) {
            fail(fault);
            continue;
        }
        list.jobs.push_back(std::move(job));
    }
    return list;
}

// The shares of 1 to `count` are disjoint and together make up the list. With 7 jobs, share 2 of 3
// starts at position 1 and takes positions 1 and 4. `index` counts from 1, hence the subtraction.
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
    const QFileInfo info(background);
    // mogrify -path keeps the name: "a.JPG" stays "a.JPG" when written as JPEG.
    const std::optional<QByteArray> named = formatForName(background);
    // The background's own spelling of the suffix is kept when it already names the format;
    // otherwise the format's usual suffix is used.
    const QString suffix = named && *named == format ? info.suffix() : suffixForFormat(format);
    // names::outputNameFor is asked first, and the ordinary rule below applies when it returns an
    // empty name.
    if (QString standIn = names::outputNameFor(background, outDir, suffix); !standIn.isEmpty())
        return standIn;
    QString base = info.completeBaseName();
    if (base.isEmpty()) // ".hidden": the whole name, not an empty one
        base = info.fileName();
    // The background's folder is not part of the result, so x/a.png and y/a.png can come out as
    // one name; repeatedOutputs reports that.
    return QDir(outDir).filePath(base + QLatin1Char('.') + suffix);
}

QByteArray outputFormatFor(const QString &background)
{
    // Non-blocking: a FIFO given as a picture must not hold the program here; its job refuses it.
    const int fd = ::open(QFile::encodeName(background).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return QByteArrayLiteral("bmp"); // its job says why it cannot be read
    struct stat status
    { };
    uchar head[512];
    // Stays -1 for anything but a regular file, so a folder, a FIFO or a device takes the same way
    // out as an empty file: BMP.
    ssize_t got = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got <= 0)
        return QByteArrayLiteral("bmp");
    const imagefiles::FormatRow *row = imagefiles::sniffFormat(imagefiles::Bytes(head, std::size_t(got)), background);
    // A format that is recognised but has no writer also falls back to BMP.
    return row && row->write ? QByteArray(row->name) : QByteArrayLiteral("bmp");
}

namespace {

// The job list of --jobs-file, from its file or standard input, into `prepared`.
void readListInto(PreparedJobs &prepared, const Options &options)
{
    const bool standardInput = options.jobsFile == QLatin1String("-");
    const auto unreadable = [&](const imagefiles::Cause &cause) {
        prepared.errors << Text::tr("cannot read the job list %1: %2").arg(displayName(options.jobsFile), cause.text());
    };
    if (!standardInput && QFileInfo(options.jobsFile).isDir())
        return unreadable(imagefiles::causes::isFolder());
    QFile list;
    if (!standardInput)
        list.setFileName(options.jobsFile);
    // errno is read straight after the failed open, before another call can change it.
    if (standardInput ? !list.open(stdin, QIODevice::ReadOnly) : !list.open(QIODevice::ReadOnly))
        return unreadable(imagefiles::causes::system(errno));
    JobList read = readJobList(list, standardInput ? Text::tr("standard input") : options.jobsFile, options);
    prepared.errors << read.errors;
    if (read.moreErrors > 0)
        prepared.errors << Text::tr("and %1 more lines with faults").arg(read.moreErrors);
    // Good jobs are passed on even when other lines had faults, so their outputs can still be
    // compared.
    prepared.jobs = std::move(read.jobs);
}

// The stamps of --stamp, then those of --stamps; every fault of both into `errors`.
std::shared_ptr<std::vector<Stamp>> stampsOf(const Options &options, QStringList &errors)
{
    auto stamps = std::make_shared<std::vector<Stamp>>();
    for (const QString &text : options.stamps) {
        Stamp stamp;
        if (const QString problem = parseStamp(text, options, stamp); !problem.isEmpty())
            errors << problem;
        else
            stamps->push_back(stamp);
    }
    if (!options.stampsFile.isEmpty()) {
        QStringList faults;
        // The list's stamps are added behind those of --stamp in the same vector, which sets their
        // painting order. The returned message stands in `errors` by itself when no separate
        // faults were collected.
        if (const QString first = readStampList(options.stampsFile, options, *stamps, &faults); !first.isEmpty())
            errors << (faults.isEmpty() ? QStringList{first} : faults);
    }
    return stamps;
}

} // namespace

PreparedJobs prepareJobs(const Options &options)
{
    PreparedJobs prepared;
    const std::shared_ptr<std::vector<Stamp>> stamps = stampsOf(options, prepared.errors);
    if (options.jobsFile.isEmpty())
        prepared.jobs = jobsFromCommandLine(options);
    else
        readListInto(prepared, options);
    // With no stamps the pointer stays null, which Job::layers and Job::inputs test for. Otherwise
    // the jobs share one vector, however long the list is.
    if (!stamps->empty())
        for (Job &job : prepared.jobs) // after each line's own foreground, when it has one
            job.stamps = stamps;

    qsizetype more = 0;
    const QStringList repeated = repeatedOutputs(prepared.jobs, &more);
    prepared.errors << repeated;
    if (more > 0)
        prepared.errors << Text::tr("and %1 more outputs given twice").arg(more);
    if (!options.outDir.isEmpty()) {
        const QFileInfo folder(options.outDir);
        // An output folder that does not exist yet is no fault here.
        if (folder.exists() && !folder.isDir())
            prepared.errors << Text::tr("cannot write into %1: %2")
                                   .arg(displayName(options.outDir), Text::tr("it exists and is not a folder"));
    }
    return prepared;
}

} // namespace picunite::cli
