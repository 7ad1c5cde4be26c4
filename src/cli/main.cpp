#include "base/workpool.h"
#include "cli/batch.h"
#include "cli/jobs.h"
#include "cli/language.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/streaming.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/sandbox/sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace picunite::cli;

QString environment(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// A word of the command line, its name part reached by its own bytes (see names.h): the whole
// word, or the value of a "--name=value" option.
QString argumentFrom(const char *word)
{
    const QByteArray bytes(word);
    if (bytes.startsWith("--")) {
        const qsizetype eq = bytes.indexOf('=');
        if (eq > 2)
            return QString::fromUtf8(bytes.left(eq + 1)) + names::fromArgument(bytes.mid(eq + 1));
    }
    return names::fromArgument(bytes);
}

// --out-dir DIR is made with its parents, as mkdir -p makes it (that it is no file is checked
// with the lists).
bool makeOutDir(const QString &outDir, QString &cause)
{
    if (QFileInfo(outDir).isDir())
        return true;
    errno = 0;
    if (names::makeFolders(outDir))
        return true;
    cause = picunite::imagefiles::causes::system(errno).text();
    return false;
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on /dev/null, as daemons and
// coreutils do: else the first file the program opens would become standard error, and messages
// would be written into an output. Returns which were closed (bit n for descriptor n).
int openStandardDescriptors()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            closed |= 1 << fd;
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) { // cannot happen while the lower ones are open
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    return closed;
}

// All of `bytes` to standard output, checked: help sent to a full disk is a failure.
bool writeOut(const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

// The one picture of standard input ("-"), read whole into an unnamed file in memory that the
// readers open by its /proc name like any other. Empty with `cause` set when it cannot be had.
QString standardInputPicture(QString &cause)
{
    const int fd = ::memfd_create("picunite-stdin", MFD_CLOEXEC);
    if (fd < 0) {
        cause = picunite::imagefiles::causes::system(errno).text();
        return {};
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            cause = picunite::imagefiles::causes::system(errno).text();
            return {};
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(fd, buffer.data() + done, std::size_t(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                cause = picunite::imagefiles::causes::outOfMemory().text();
                return {};
            }
            done += wrote;
        }
    }
    QString name = QStringLiteral("/proc/self/fd/%1").arg(fd);
    names::alias(name, QByteArrayLiteral("-"));
    return name;
}

// What standard input and output can be given for: a picture is not written to a terminal, and
// a closed standard input has nothing to read. Found before any job runs.
QStringList standardStreamFaults(const Options &options, int closed)
{
    QStringList faults;
    if (options.output == QLatin1String("-") && ::isatty(STDOUT_FILENO))
        faults << Text::tr("not writing a picture to a terminal: redirect standard output, or give -o FILE");
    bool reads = options.jobsFile == QLatin1String("-") || options.foreground == QLatin1String("-")
        || options.backgrounds.contains(QStringLiteral("-"));
    for (const QString &stamp : options.stamps)
        reads = reads || stampFile(stamp) == QLatin1String("-");
    if (reads && (closed & 1))
        faults << Text::tr("cannot read standard input: it is closed");
    return faults;
}

// The picture named "-" (the foreground, a background or a stamp), read from standard input and
// named in its place; false with `cause` when it cannot be read. Nothing to do without one.
bool takeStandardInput(Options &options, QString &cause)
{
    const auto isInput = [](const QString &name) { return name == QLatin1String("-"); };
    bool wanted = isInput(options.foreground) || options.backgrounds.contains(QStringLiteral("-"));
    for (const QString &stamp : options.stamps)
        wanted = wanted || isInput(stampFile(stamp));
    if (!wanted)
        return true;
    const QString picture = standardInputPicture(cause);
    if (picture.isEmpty())
        return false;
    if (isInput(options.foreground))
        options.foreground = picture;
    for (QString &background : options.backgrounds)
        if (isInput(background))
            background = picture;
    for (QString &stamp : options.stamps)
        if (isInput(stampFile(stamp)))
            stamp = picture + stamp.mid(1); // "-@X,Y": the file, then what follows it
    return true;
}

struct Checked
{
    Options options; // with the picture of standard input named in place of "-"
    std::vector<Job> jobs;
    QStringList usage; // faults of the arguments
    QStringList faults; // of standard input and output, the lists and the outputs
};

// Everything found before the first job runs is a fault of the command (exit status 2), and all
// of it is said at once: the arguments, then the lists and the outputs they name.
Checked checkBeforeRun(const ParseResult &parsed, int closed)
{
    Checked checked{parsed.options, {}, parsed.errors, {}};
    if (!parsed.understood)
        return checked;
    Options &options = checked.options;
    checked.faults = standardStreamFaults(options, closed);
    if (checked.usage.isEmpty() && checked.faults.isEmpty()) {
        // Decodes run in confined processes, with templates for as many jobs as run at a time;
        // they set themselves up while the lists are read.
        picunite::imagefiles::sandbox::setProcessCount(options.jobs);
        picunite::imagefiles::sandbox::prepare();
        if (QString cause; !takeStandardInput(options, cause))
            checked.faults << Text::tr("cannot read standard input: %1").arg(cause);
    }
    PreparedJobs prepared = prepareJobs(options);
    checked.faults << prepared.errors;
    if (const QString refusal = reportRefusal(options, prepared.jobs); !refusal.isEmpty())
        checked.faults << refusal;
    checked.jobs = std::move(prepared.jobs);
    return checked;
}

} // namespace

// QCoreApplication only: pictures are read and written without any platform plugin or display.
int main(int argc, char **argv)
{
    const int closed = openStandardDescriptors();
    // Before any thread: the decoding template is forked from this process (imagefiles/sandbox).
    picunite::imagefiles::sandbox::forkTemplateAtStart(argc, argv);
    // Past a file-size limit a write fails with EFBIG and the job says so, instead of the signal
    // ending the whole run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    installCatalogues(languageFor(environment));
    // Qt's own pool (its large conversions) takes the affinity alone, not a cgroup's quota.
    QThreadPool::globalInstance()->setMaxThreadCount(picunite::availableProcessors());

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << argumentFrom(argv[i]);

    QFile err;
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const auto complain = [&err](const QString &message) {
        err.write((QStringLiteral("picunite-cli: ") + message + QLatin1Char('\n')).toUtf8());
    };

    const ParseResult parsed = parseArguments(arguments, picunite::availableProcessors());
    if (parsed.options.help || parsed.options.version) {
        if (writeOut((parsed.options.help ? helpText() : versionText()).toUtf8()))
            return ExitWritten;
        complain(
            Text::tr("cannot write to standard output: %1").arg(picunite::imagefiles::causes::system(errno).text()));
        return ExitFailed;
    }
    Checked checked = checkBeforeRun(parsed, closed);
    if (!checked.usage.isEmpty() || !checked.faults.isEmpty()) {
        for (const QString &message : checked.usage + checked.faults)
            complain(message);
        if (checked.usage.isEmpty())
            complain(Text::tr("no job was run: mend what is named above"));
        else
            err.write(Text::tr("Try 'picunite-cli --help' for more information.\n").toUtf8());
        return ExitUsageError;
    }
    const Options &options = checked.options;
    std::vector<Job> jobs = std::move(checked.jobs);
    picunite::imagefiles::sandbox::prepare(int(std::min<std::size_t>(std::size_t(options.jobs), jobs.size())));
    // The jobs that start first: a HEIF, AVIF or JPEG XL among their inputs has its process set
    // up meanwhile.
    QStringList firstInputs;
    for (std::size_t i = 0; i < std::min<std::size_t>(std::size_t(options.jobs), jobs.size()); ++i)
        firstInputs += jobs[i].inputs();
    picunite::imagefiles::sandbox::prepareFor(firstInputs);

    if (!options.outDir.isEmpty()) {
        if (QString cause; !makeOutDir(options.outDir, cause)) {
            complain(Text::tr("cannot write into %1: %2").arg(displayName(options.outDir), cause));
            return ExitUsageError;
        }
    }
    // -j above the processors: jobs that wait on a slow disk or network, each on its own thread.
    picunite::WorkPool::reserveShared(int(std::min<std::size_t>(std::size_t(options.jobs), jobs.size())));
    Report report; // opened by runJobs once the jobs are checked

    // A run of several jobs counts them; a run of one counts the rows of a streamed picture.
    const bool bar = !options.quiet && ::isatty(STDERR_FILENO);
    Reporter reporter(err, bar);
    if (bar)
        reportRowsTo([&reporter](qint64 done, qint64 total) { reporter.rowsDone(done, total); });
    int status = runJobs(std::move(jobs), options, reporter, report);
    if (!report.close()) {
        complain(Text::tr("cannot write the report %1: %2")
                     .arg(displayName(options.report), picunite::imagefiles::causes::writeFailed().text()));
        status = ExitFailed;
    }
    return status;
}
