#include "batch.h"
#include "options.h"
#include "progress.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <unistd.h>

// QCoreApplication only: QImage reads and writes files without any platform plugin or display.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();

    QFile out;
    QFile err;
    out.open(stdout, QIODevice::WriteOnly);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);

    using namespace picunite::cli;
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
        err.write(QStringLiteral("picunite-cli: %1\nTry 'picunite-cli --help' for more information.\n")
                      .arg(parsed.error)
                      .toUtf8());
        return ExitUsageError;
    }

    const Options &options = parsed.options;
    const bool bar = !options.quiet && options.backgrounds.size() > 1 && ::isatty(STDERR_FILENO);
    Reporter reporter(err, int(options.backgrounds.size()), bar);
    return runBatch(options, reporter);
}
