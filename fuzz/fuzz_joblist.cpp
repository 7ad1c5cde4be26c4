// picunite-cli's job list reader on any bytes: no crash, no hang, and what it accepts holds its
// promises (names without tabs, line breaks or NUL bytes, none empty, line numbers rising, an
// output format for each; a refusal names at least one line, at most MaxListErrors of them), the
// shares of the jobs cover them once, and every job's report line is one line of JSON that reads
// back to the same names. The same bytes as a stamp (FILE@X,Y or FILE@POS+X+Y) parse or are
// refused without a crash.

#include "cli/jobs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/streaming.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace picunite::cli;
    if (size < 1)
        return 0;
    // The first byte picks the defaults the list's short lines take, and the number of shares.
    const uint8_t knobs = data[0];
    QStringList args{QStringLiteral("--jobs-file"), QStringLiteral("-")};
    if (knobs & 1)
        args << QStringLiteral("--twips");
    if (knobs & 2)
        args << QStringLiteral("-m") << QStringLiteral("xor");
    if (knobs & 4)
        args << QStringLiteral("--at") << QStringLiteral("-2147483648,2147483647");
    const ParseResult parsed = parseArguments(args, 1);
    if (!parsed.error.isEmpty())
        std::abort();

    QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    JobList list = readJobList(in, QStringLiteral("fuzz"), parsed.options);
    {
        Stamp stamp;
        const QString problem = parseStamp(QString::fromUtf8(bytes), parsed.options, stamp);
        if (problem.isEmpty() && stamp.file.isEmpty())
            std::abort();
    }
    if (!list.errors.isEmpty()) {
        if (list.errors.size() > MaxListErrors)
            std::abort();
        for (const QString &error : list.errors)
            if (!error.contains(QStringLiteral(", line ")))
                std::abort();
        return 0;
    }
    qsizetype previous = 0;
    for (const Job &job : list.jobs) {
        if (job.line <= previous)
            std::abort();
        previous = job.line;
        for (const QString *name : {&job.foreground, &job.background, &job.output})
            if (name->isEmpty() || name->contains(QLatin1Char('\t')) || name->contains(QLatin1Char('\n'))
                || name->contains(QChar(0)))
                std::abort();
        if (job.format.isEmpty())
            std::abort();
        const QByteArray line = Report::line(job, JobStatus::Written, {}, 0.5, 1);
        if (line.contains('\n'))
            std::abort();
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("output")).toString() != job.output
            || o.value(QStringLiteral("line")).toInteger() != job.line)
            std::abort();
    }
    const int count = 1 + (knobs >> 3) % 7;
    std::size_t covered = 0;
    for (int k = 1; k <= count; ++k)
        covered += shardOf(list.jobs, k, count).size();
    if (covered != list.jobs.size())
        std::abort();
    return 0;
}
