#include "batch.h"
#include "core/causes.h"
#include "jobs.h"
#include "language.h"
#include "names.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "sandbox/sandbox.h"
#include "streaming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// --out-dir DIR is made with its parents, as mkdir -p makes it.
bool makeOutDir(const QString &outDir, QString &cause)
{
    const QFileInfo dir(outDir);
    if (dir.isDir())
        return true;
    if (dir.exists()) {
        cause = Text::tr("it exists and is not a folder");
        return false;
    }
    errno = 0;
    if (names::makeFolders(outDir))
        return true;
    cause = picunite::imagefiles::causes::system(errno);
    return false;
}

} // namespace

// QCoreApplication only: pictures are read and written without any platform plugin or display.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    installCatalogues(languageFor(environment));

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << argumentFrom(argv[i]);

    QFile out;
    QFile err;
    out.open(stdout, QIODevice::WriteOnly);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const auto complain = [&err](const QString &message) {
        err.write((QStringLiteral("picunite-cli: ") + message + QLatin1Char('\n')).toUtf8());
    };

    const ParseResult parsed = parseArguments(arguments, QThread::idealThreadCount());
    if (parsed.options.help) {
        out.write(helpText().toUtf8());
        return ExitWritten;
    }
    if (parsed.options.version) {
        out.write(versionText().toUtf8());
        return ExitWritten;
    }
    if (!parsed.error.isEmpty()) {
        complain(parsed.error);
        err.write(Text::tr("Try 'picunite-cli --help' for more information.\n").toUtf8());
        return ExitUsageError;
    }
    const Options &options = parsed.options;
    // Decodes run in confined processes, as many kept as jobs run at a time; where the kernel
    // will not confine them, once a word that they run here.
    picunite::imagefiles::sandbox::setProcessCount(options.jobs);
    picunite::imagefiles::sandbox::setFallbackNotice(
        [&complain](const QString &reason) { complain(picunite::imagefiles::causes::decodingUnconfined(reason)); });
    picunite::imagefiles::sandbox::prepare();

    std::vector<Job> jobs;
    if (options.jobsFile.isEmpty()) {
        jobs = jobsFromCommandLine(options);
    } else {
        QFile list;
        const bool standardInput = options.jobsFile == QLatin1String("-");
        if (!standardInput && QFileInfo(options.jobsFile).isDir()) {
            complain(Text::tr("cannot read the job list %1: %2")
                         .arg(displayName(options.jobsFile), picunite::imagefiles::causes::isFolder()));
            return ExitFailed;
        }
        if (!standardInput)
            list.setFileName(options.jobsFile);
        if (standardInput ? !list.open(stdin, QIODevice::ReadOnly) : !list.open(QIODevice::ReadOnly)) {
            const int error = errno;
            complain(Text::tr("cannot read the job list %1: %2")
                         .arg(displayName(options.jobsFile), picunite::imagefiles::causes::system(error)));
            return ExitFailed;
        }
        JobList read = readJobList(list, standardInput ? Text::tr("standard input") : options.jobsFile, options);
        if (!read.errors.isEmpty()) {
            for (const QString &error : read.errors)
                complain(error);
            complain(Text::tr("no job was run: mend the lines above"));
            return ExitUsageError;
        }
        jobs = std::move(read.jobs);
    }
    picunite::imagefiles::sandbox::prepare(int(std::min<std::size_t>(std::size_t(options.jobs), jobs.size())));

    if (!options.outDir.isEmpty()) {
        if (QString cause; !makeOutDir(options.outDir, cause)) {
            complain(Text::tr("cannot write into %1: %2").arg(displayName(options.outDir), cause));
            return ExitFailed;
        }
    }
    Report report;
    if (!options.report.isEmpty()) {
        if (QString cause; !report.open(options.report, cause)) {
            complain(Text::tr("cannot write the report %1: %2").arg(displayName(options.report), cause));
            return ExitFailed;
        }
    }

    // A run of several jobs counts them; a run of one counts the rows of a streamed picture.
    const bool bar = !options.quiet && ::isatty(STDERR_FILENO);
    Reporter reporter(err, bar);
    if (bar)
        reportRowsTo([&reporter](qint64 done, qint64 total) { reporter.rowsDone(done, total); });
    int status = runJobs(std::move(jobs), options, reporter, report);
    if (!report.close()) {
        complain(Text::tr("cannot write the report %1: %2")
                     .arg(displayName(options.report), picunite::imagefiles::causes::writeFailed()));
        status = ExitFailed;
    }
    return status;
}
