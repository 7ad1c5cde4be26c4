// Job lists for picunite-cli: the list's syntax and checks, shares for many machines, the cache
// of decoded foregrounds, and runs of the real binary over lists (resuming, reports, bad input).

#include "cli/foregrounds.h"
#include "cli/jobs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cliscript.h"
#include "imagefiles/sandbox/protocol.h"
#include "imagefiles/sandbox/sandbox.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace picunite;
using cli::Job;

namespace {

const QString Program = QStringLiteral(PICUNITE_BIN_DIR "/picunite-cli");

// A status of -1 stands for a program that did not start, ran out of time or crashed. No test
// expects it, so each comparison with 0, 1 or 2 fails then.
struct Run
{
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary in `workingDir`, so that lists and arguments can use relative names, and
// feeds `input` to its standard input. It waits up to two minutes for the end.
Run runCli(const QStringList &args, const QString &workingDir, const QByteArray &input = {},
    const QList<std::pair<QString, QString>> &set = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Language, display and tuning variables of whoever runs the tests are taken out, since
    // messages are compared word for word and band sizes change the path taken. `set` is applied
    // afterwards, so a test can put one of them back.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
             "LANG", "PICUNITE_BAND_ROWS", "PICUNITE_BATCH_BYTES"})
        env.remove(QString::fromLatin1(name));
    for (const auto &[name, value] : set)
        env.insert(name, value);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    process.start(Program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Closing the channel gives the program its end of file; without it, a run that reads its list
    // from standard input would wait for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// A file that cannot be read gives an empty array, so two missing files compare as equal. Tests
// that compare outputs need another check that the file is there.
QByteArray readBytes(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check here marks the test as failed but returns only from this helper; the caller runs
// on.
void writeBytes(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Three foregrounds and four backgrounds of different sizes, one background with transparency.
void writePictures(const QDir &dir)
{
    // Two names hold a space and one of these also non-ASCII characters, so that lists, reports
    // and file access are all tried with them.
    QVERIFY(test::noisyImage(5, 4, 1).save(dir.filePath("f1.png"), "png"));
    QVERIFY(test::noisyImage(3, 6, 2, 120).save(dir.filePath("f2.png"), "png"));
    QVERIFY(test::noisyImage(7, 2, 3).save(dir.filePath("f 3.bmp"), "bmp"));
    QVERIFY(test::noisyImage(9, 7, 4).save(dir.filePath("b1.bmp"), "bmp"));
    QVERIFY(test::noisyImage(6, 8, 5).save(dir.filePath("b2.png"), "png"));
    QVERIFY(test::noisyImage(8, 8, 6, 90).save(dir.filePath("b3.png"), "png"));
    QVERIFY(test::noisyImage(4, 9, 7).save(dir.filePath("名 b4.png"), "png"));
}

// Both pictures go to the expected-composite helper in one format that keeps alpha. A file that
// cannot be read gives a null image.
QImage loaded(const QString &name)
{
    return QImage(name).convertToFormat(QImage::Format_ARGB32);
}

// One JSON object a line. The final newline leaves an empty piece after the split, which is
// skipped; a line that is not JSON still counts, as an empty object.
QList<QJsonObject> reportLines(const QString &name)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : readBytes(name).split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    return lines;
}

// Each line becomes text such as "4:written". The sort makes the result independent of the order
// in which jobs finished. It sorts as text, so "10:written" comes before "2:written", and expected
// lists must be in that order too.
QStringList statuses(const QList<QJsonObject> &lines)
{
    QStringList out;
    for (const QJsonObject &o : lines)
        out << QStringLiteral("%1:%2").arg(o.value("line").toInt()).arg(o.value("status").toString());
    out.sort();
    return out;
}

// A job list covering every column form: defaults, a mode, a mode and an offset, an empty mode
// column with an offset, a name with a space and non-ASCII, an output in a folder to be made.
const QByteArray MixedList = "# foreground\tbackground\toutput\tmode\tX,Y\n"
                             "f1.png\tb1.bmp\tout/1.bmp\n"
                             "\n"
                             "f2.png\tb2.png\tout/2.bmp\txor\n"
                             "f1.png\tb3.png\tout/3.bmp\tcover\t-2,3\n"
                             "f 3.bmp\t名 b4.png\tout/sub/名 4.bmp\t\t1,-1\r\n"
                             "   \n"
                             "f1.png\tb2.png\tout/5.bmp\tAND\t4,4\n";

} // namespace

// readList(), refusedList(), shards(), foregroundCache() and reportLine() call the cli functions
// in this process; the other tests start the program itself. No state is shared: each test that
// needs files makes its own temporary folder.
class TstJobs : public QObject
{
    Q_OBJECT

private slots:
    void readList_data();
    void readList();
    void refusedList_data();
    void refusedList();
    void shards();
    void foregroundCache();

    void runList();
    void listFromStandardInput();
    void largeBackgroundsStreamed();
    void badJobsFailAlone();
    void malformedListRunsNothing();
    void faultsBeforeAnyJob_data();
    void faultsBeforeAnyJob();
    void skipExisting();
    void shardsGiveTheSameOutputs();
    void reportLine();
    void everyCauseInTheReport_data();
    void everyCauseInTheReport();

    void asTheShellRunsIt_data();
    void asTheShellRunsIt();
};

void TstJobs::readList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("options"); // the command line's defaults
    QTest::addColumn<QStringList>("jobs"); // line|fg|bg|out|op|x,y

    const QByteArray two = "a.png\tb.png\tc.bmp\n#x\td\te\n\nd.png\te.png\tf.bmp\txor\t3,-4\n";
    QTest::newRow("comments and blank lines skipped, numbers kept")
        << two << QStringList{} << QStringList{"1|a.png|b.png|c.bmp|and|0,0", "4|d.png|e.png|f.bmp|xor|3,-4"};
    QTest::newRow("the command line's mode and offset fill the missing columns")
        << two << QStringList{"-m", "cover", "--at", "5,6"}
        << QStringList{"1|a.png|b.png|c.bmp|cover|5,6", "4|d.png|e.png|f.bmp|xor|3,-4"};
    // 22 twips -> 1 pixel, -23 -> -2, 150 -> 10
    QTest::newRow("twips apply to the list's offsets and the default alike")
        << QByteArray("a\tb\tc\tand\t22,-23\na\tb\td\n") << QStringList{"--twips", "--at", "150,150"}
        << QStringList{"1|a|b|c|and|1,-2", "2|a|b|d|and|10,10"};
    // The carriage return must go before the columns are read: left on, the second line's mode
    // would be "cover\r", which is no mode.
    QTest::newRow("empty mode column: the default; CR LF line ends")
        << QByteArray("a\tb\tc\t\t1,2\r\na\tb\td\tcover\r\n") << QStringList{"-m", "xor"}
        << QStringList{"1|a|b|c|xor|1,2", "2|a|b|d|cover|0,0"};
    // Nothing is trimmed or unquoted: the spaces around the first name are part of it, and the
    // dash does not make an option of the third.
    QTest::newRow("names as they stand: spaces, quotes, non-ASCII, a leading dash")
        << QByteArray(" a b \t'q\"$(x)\t-名.bmp\n") << QStringList{} << QStringList{"1| a b |'q\"$(x)|-名.bmp|and|0,0"};
    QTest::newRow("no final newline") << QByteArray("a\tb\tc") << QStringList{} << QStringList{"1|a|b|c|and|0,0"};
    // A list without jobs is no error: both the jobs and the errors come out empty.
    QTest::newRow("an empty list") << QByteArray("# nothing\n\n") << QStringList{} << QStringList{};
}

// Sends the options through the real argument parser and the list through readJobList(), then
// writes each job as one line of text, so that a wrong field can be read straight from the
// failure.
void TstJobs::readList()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, options);
    QFETCH(QStringList, jobs);

    // The job list option is there only to make a complete command line; standard input is not
    // read, as the list comes from the buffer below.
    const cli::ParseResult parsed = cli::parseArguments(options + QStringList{"--jobs-file", "-"}, 1);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QBuffer in(&list);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const cli::JobList read = cli::readJobList(in, QStringLiteral("list"), parsed.options);
    QCOMPARE(read.errors, QStringList());
    QStringList got;
    for (const Job &job : read.jobs) {
        // An operation other than SrcAnd and SrcInvert is shown as cover.
        const char *op = job.op == RasterOp::SrcAnd ? "and" : job.op == RasterOp::SrcInvert ? "xor" : "cover";
        got << QStringLiteral("%1|%2|%3|%4|%5|%6,%7")
                   .arg(job.line)
                   .arg(job.foreground, job.background, job.output, QString::fromLatin1(op))
                   .arg(job.at.x())
                   .arg(job.at.y());
    }
    QCOMPARE(got, jobs);
}

void TstJobs::refusedList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("errors"); // every one, in order

    QTest::newRow("every bad line named, the good ones not")
        << QByteArray("a\tb\tc\na\tb\n\na\tb\tc\tor\na\tb\tc\tand\t1\na\tb\tc\tand\t1,2\t9\na\t\tc\n")
        << QStringList{"'list', line 2: 2 columns separated by tabs; a job has 3 to 5",
               "'list', line 4: unknown mode 'or'",
               "'list', line 5: the offset needs X,Y as two whole numbers, not '1'", "'list', line 6: 6 columns",
               "'list', line 7: an empty name in the first three columns"};
    // The number does not fit into 32 bits; it must be refused, not wrapped to some other offset.
    QTest::newRow("an offset out of range")
        << QByteArray("a\tb\tc\tand\t1,99999999999\n") << QStringList{"line 1: the offset needs X,Y"};
    QTest::newRow("not UTF-8: the first such line") << QByteArray("a\tb\tc\nd\te\tf\nLatin-1 \xe9t\xe9\tb\tc\n\xff\n")
                                                    << QStringList{"'list', line 3: the job list is not UTF-8 text"};
    // 0xE5 opens a sequence of three bytes and only two are there before the line ends.
    QTest::newRow("a UTF-8 sequence cut at the line's end")
        << QByteArray("a\tb\tc\xe5\x90\n") << QStringList{"line 1: the job list is not UTF-8"};
}

void TstJobs::refusedList()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, errors);

    QBuffer in(&list);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const cli::JobList read = cli::readJobList(in, QStringLiteral("list"), cli::Options{});
    // The counts must agree before the texts are compared: this is what shows that good lines
    // raise nothing, and it keeps the index below in range.
    QCOMPARE(read.errors.size(), errors.size());
    // The expected texts are pieces of the messages, so wording around them may change.
    for (qsizetype i = 0; i < errors.size(); ++i)
        QVERIFY2(
            read.errors[i].startsWith(errors[i]) || read.errors[i].contains(errors[i]), qPrintable(read.errors[i]));
}

// The shares of N cover every job exactly once, each job in the share of its position, in order.
void TstJobs::shards()
{
    std::vector<Job> all;
    all.reserve(23);
    for (int i = 0; i < 23; ++i) {
        Job job;
        job.line = i + 1;
        job.foreground = QStringLiteral("f");
        job.background = QStringLiteral("b");
        // The output's name carries the job's position, from 0 to 22, by which it is recognised in
        // its share.
        job.output = QString::number(i);
        all.push_back(job);
    }
    // From one share that is the whole list, through 23 with one job each, to 40, where shares 24
    // to 40 must come out empty.
    for (int count : {1, 2, 5, 23, 40}) {
        QList<int> seen;
        for (int k = 1; k <= count; ++k) {
            const std::vector<Job> share = cli::shardOf(all, k, count);
            int previous = -1;
            for (const Job &job : share) {
                const int i = job.output.toInt();
                // Share k takes every count-th job from position k - 1: with five shares, the
                // second gets 1, 6, 11, 16 and 21.
                QCOMPARE(i % count, k - 1);
                QVERIFY(i > previous);
                previous = i;
                seen << i;
            }
        }
        // 23 sorted entries equal to 0 to 22 leave no room for a job that is missing or taken
        // twice.
        std::sort(seen.begin(), seen.end());
        QCOMPARE(seen.size(), 23);
        for (int i = 0; i < 23; ++i)
            QCOMPARE(seen[i], i);
    }
}

// One decode per foreground while jobs to come use it; a new decode once its last job took it,
// or once the bound pushed it out.
void TstJobs::foregroundCache()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    const QString a = dir.filePath("a.png");
    const QString b = dir.filePath("b.png");
    const QString c = dir.filePath("c.png");
    QVERIFY(test::noisyImage(10, 10, 1).save(a, "png"));
    QVERIFY(test::noisyImage(10, 10, 2).save(b, "png"));
    QVERIFY(test::noisyImage(10, 10, 3).save(c, "png"));
    // Waits for the decode and returns the handle to its result. The tests compare the pointers
    // inside: equal ones mean that the same decode was shared.
    const auto take = [](cli::ForegroundCache &cache, const QString &name) { return cache.take(name).get(); };

    {
        // Each picture takes 10 x 10 x 4 = 400 bytes, so the bound of 1 MiB never matters in this
        // block; only the announced uses decide.
        cli::ForegroundCache cache(1 << 20, 8);
        // Uses are announced before the first take, as the cache keeps a picture only for as long
        // as announced ones remain.
        for (int i = 0; i < 3; ++i)
            cache.expect(a);
        const auto first = take(cache, a);
        QVERIFY(*first);
        QCOMPARE(first->image, QImage(a).convertToFormat(QImage::Format_RGB32));
        QCOMPARE(take(cache, a).get(), first.get());
        QCOMPARE(take(cache, a).get(), first.get());
        // Its announced uses are over: not kept, so asked for again it is decoded again.
        QVERIFY(take(cache, a).get() != first.get());
    }
    {
        // Room for one picture of 400 bytes, not two: when a third is taken, the one used longest
        // ago goes, the newest stays.
        cli::ForegroundCache cache(700, 8);
        // Each name is announced twice, so after its first take each picture still has a use to
        // come. If a is gone later, it is the bound that removed it, not the end of its uses.
        for (const QString &name : {a, a, b, b, c, c})
            cache.expect(name);
        const auto firstA = take(cache, a);
        const auto firstB = take(cache, b);
        const auto firstC = take(cache, c); // a pushed out
        // Both must still be the first decodes, although b and c together make 800 bytes against a
        // bound of 700.
        QCOMPARE(take(cache, b).get(), firstB.get());
        QCOMPARE(take(cache, c).get(), firstC.get());
        // The second use of a still has to work after its picture was pushed out: a new decode,
        // held elsewhere, with the same pixels.
        const auto secondA = take(cache, a);
        QVERIFY(secondA.get() != firstA.get());
        QCOMPARE(secondA->image, firstA->image);
    }
    {
        // A file that cannot be read is a result like any other, shared by its jobs.
        cli::ForegroundCache cache(1 << 20, 8);
        cache.expect(dir.filePath("missing.png"));
        cache.expect(dir.filePath("missing.png"));
        // The failure is kept as well: the second job gets the same result, cause included,
        // without a second try at the file.
        const auto missing = take(cache, dir.filePath("missing.png"));
        QVERIFY(!*missing);
        QVERIFY(!missing->cause.isEmpty());
        QCOMPARE(take(cache, dir.filePath("missing.png")).get(), missing.get());
    }
}

// Every job of a list written with its own mode and offset, to the pixel, and with the bytes the
// same job gives on the command line.
void TstJobs::runList()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    writeBytes(dir.filePath("jobs.tsv"), MixedList);

    // Three jobs at a time, so they may finish in any order; the checks below go by name and line
    // number, not by position in the report.
    const Run run = runCli({"--jobs-file", "jobs.tsv", "-j", "3", "--report", "report.jsonl"}, tmp.path());
    QCOMPARE(run.status, 0);
    // A run without faults must leave standard error empty, notices included.
    QCOMPARE(run.err, QString());

    struct Want
    {
        // `mode` is the word for the command line and `modeNumber` what the expected-composite
        // helper takes: 1 for and, 2 for xor, 3 for cover.
        const char *fg, *bg, *out, *mode;
        QPoint at;
        int modeNumber;
    };
    const Want wants[] = {{"f1.png", "b1.bmp", "out/1.bmp", "and", {0, 0}, 1},
        {"f2.png", "b2.png", "out/2.bmp", "xor", {0, 0}, 2}, {"f1.png", "b3.png", "out/3.bmp", "cover", {-2, 3}, 3},
        {"f 3.bmp", "名 b4.png", "out/sub/名 4.bmp", "and", {1, -1}, 1},
        {"f1.png", "b2.png", "out/5.bmp", "and", {4, 4}, 1}};
    for (const Want &w : wants) {
        const QString out = dir.filePath(QString::fromUtf8(w.out));
        const QImage got = QImage(out).convertToFormat(QImage::Format_RGB32);
        const QImage want = test::expectedComposite(loaded(dir.filePath(QString::fromUtf8(w.bg))),
            loaded(dir.filePath(QString::fromUtf8(w.fg))), w.at, w.modeNumber);
        // Pixels are checked against an independent model first, then the bytes against a single
        // run. The second check alone would pass if both ways of running were wrong alike.
        COMPARE_IMAGES(got, want);
        // The same file name is written anew in each round, so it always holds the job under
        // comparison.
        const Run single
            = runCli({QString::fromUtf8(w.fg), QString::fromUtf8(w.bg), "-o", "single.bmp", "-m",
                         QString::fromLatin1(w.mode), "--at", QStringLiteral("%1,%2").arg(w.at.x()).arg(w.at.y())},
                tmp.path());
        QCOMPARE(single.status, 0);
        QCOMPARE(readBytes(out), readBytes(dir.filePath("single.bmp")));
    }

    const QList<QJsonObject> report = reportLines(dir.filePath("report.jsonl"));
    QCOMPARE(statuses(report), (QStringList{"2:written", "4:written", "5:written", "6:written", "8:written"}));
    for (const QJsonObject &o : report) {
        // A missing field reads as -1 here and fails, where the usual default of 0 would pass.
        QVERIFY(o.value("seconds").toDouble(-1) >= 0);
        QVERIFY(o.value("pixel_bytes").toInteger() > 0);
        QVERIFY(!o.contains("cause"));
        // The line whose names hold spaces and non-ASCII characters: the report must give them as
        // the list does.
        if (o.value("line").toInt() == 6) {
            QCOMPARE(o.value("foreground").toString(), QStringLiteral("f 3.bmp"));
            QCOMPARE(o.value("background").toString(), QStringLiteral("名 b4.png"));
            QCOMPARE(o.value("output").toString(), QStringLiteral("out/sub/名 4.bmp"));
        }
    }
}

void TstJobs::listFromStandardInput()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    // The list gives no mode, so -m has to reach a job that came in through standard input; mode
    // number 2 below is xor.
    const Run run = runCli({"--jobs-file", "-", "-m", "xor", "-q"}, tmp.path(), "f1.png\tb1.bmp\tx.bmp\n");
    QCOMPARE(run.status, 0);
    COMPARE_IMAGES(QImage(dir.filePath("x.bmp")).convertToFormat(QImage::Format_RGB32),
        test::expectedComposite(loaded(dir.filePath("b1.bmp")), loaded(dir.filePath("f1.png")), {0, 0}, 2));
}

// A background above its job's share of the pixels of the jobs in flight is streamed in bands of
// that share, with the bytes of the whole-picture path.
void TstJobs::largeBackgroundsStreamed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    QVERIFY(test::noisyImage(300, 200, 8).save(dir.filePath("big.png"), "png")); // 240,000 bytes held whole
    QVERIFY(test::noisyImage(40, 30, 9, 100).save(dir.filePath("fg.png"), "png"));
    // The first job's foreground hangs over two edges: 5 columns to the left, and, with 30 rows
    // from row 180 of 200, 10 rows below. Clipping is thus tried across bands as well.
    writeBytes(dir.filePath("jobs.tsv"), "fg.png\tbig.png\tout/1.bmp\txor\t-5,180\nfg.png\tbig.png\tout/2.bmp\n");

    qint64 peak[2] = {};
    QByteArray bytes[2];
    // The first pass runs with the default budget and holds the background whole; the second has
    // 400,000 bytes for two jobs. 240,000 is more than a share of 200,000, so the background is
    // streamed.
    for (int streamed = 0; streamed < 2; ++streamed) {
        const QString report = QStringLiteral("r%1.jsonl").arg(streamed);
        QList<std::pair<QString, QString>> set;
        if (streamed)
            set.append({QStringLiteral("PICUNITE_BATCH_BYTES"), QStringLiteral("400000")}); // 200,000 a job
        const Run run = runCli({"--jobs-file", "jobs.tsv", "-j", "2", "--report", report}, tmp.path(), {}, set);
        QCOMPARE(run.status, 0);
        QCOMPARE(run.err, QString());
        // The larger of the two jobs' figures counts, since a single job held whole would already
        // break the promise.
        for (const QJsonObject &o : reportLines(dir.filePath(report)))
            peak[streamed] = std::max(peak[streamed], qint64(o.value("pixel_bytes").toInteger()));
        bytes[streamed] = readBytes(dir.filePath("out/1.bmp")) + readBytes(dir.filePath("out/2.bmp"));
        // The folder goes after each pass, so the second pass has to make its own files and cannot
        // be compared with what the first left behind.
        QVERIFY(QDir(dir.filePath("out")).removeRecursively());
    }
    // Both sides are pinned: the first pass must really have held the whole picture and the second
    // must have stayed below it. Otherwise equal bytes would only show that one path agrees with
    // itself.
    QVERIFY2(peak[0] >= 240000, qPrintable(QString::number(peak[0])));
    QVERIFY2(peak[1] < 240000, qPrintable(QString::number(peak[1])));
    QCOMPARE(bytes[1], bytes[0]);
}

// A job whose inputs fail, or whose output would replace an input, fails alone: named by its line
// on standard error and in the report; the other jobs are written.
void TstJobs::badJobsFailAlone()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    // Only the eight bytes of the PNG signature: enough to be known as a PNG, with nothing after
    // it. The report must therefore say truncated and not unrecognised.
    writeBytes(dir.filePath("broken.png"), "\x89PNG\r\n\x1a\n");
    writeBytes(dir.filePath("jobs.tsv"),
        "f1.png\tb1.bmp\to1.bmp\n"
        "missing.png\tb1.bmp\to2.bmp\n"
        "f1.png\tbroken.png\to3.bmp\n"
        "f2.png\tb2.png\to4.bmp\n"
        "f2.png\tb2.png\tb1.bmp\n"
        "f2.png\tb3.png\to6.bmp\n");
    const Run run = runCli({"--jobs-file", "jobs.tsv", "--report", "r.jsonl"}, tmp.path());
    // 1 means that jobs ran and some failed; 2 is kept for a run refused before any job started.
    QCOMPARE(run.status, 1);
    for (const char *message : {"line 2: cannot open foreground 'missing.png': no such file or folder",
             "line 3: cannot open background 'broken.png': ",
             "line 5: not writing 'b1.bmp': it would replace the input 'b1.bmp'"})
        QVERIFY2(run.err.contains(QString::fromUtf8(message)), qPrintable(run.err));
    // One line for each failed job and nothing else.
    QCOMPARE(run.err.count(QLatin1Char('\n')), 3);
    QVERIFY(QFileInfo::exists(dir.filePath("o1.bmp")));
    QVERIFY(QFileInfo::exists(dir.filePath("o6.bmp")));
    // A job that fails must not leave an empty or half-written output.
    for (const char *absent : {"o2.bmp", "o3.bmp"})
        QVERIFY(!QFileInfo::exists(dir.filePath(absent)));
    COMPARE_IMAGES(QImage(dir.filePath("o1.bmp")).convertToFormat(QImage::Format_RGB32),
        test::expectedComposite(loaded(dir.filePath("b1.bmp")), loaded(dir.filePath("f1.png")), {0, 0}, 1));

    const QList<QJsonObject> report = reportLines(dir.filePath("r.jsonl"));
    QCOMPARE(
        statuses(report), (QStringList{"1:written", "2:failed", "3:failed", "4:written", "5:failed", "6:written"}));
    QHash<int, QString> causes;
    for (const QJsonObject &o : report)
        if (o.value("status").toString() == QLatin1String("failed")) {
            causes[o.value("line").toInt()] = o.value("cause").toString();
            QVERIFY(!o.value("message").toString().isEmpty());
        }
    // Compared as a whole map, so a cause at a wrong line fails just as a missing one does.
    QCOMPARE(causes, (QHash<int, QString>{{2, "not_found"}, {3, "truncated"}, {5, "replaces_input"}}));
    // The report's message is the sentence standard error gives, without the line.
    for (const QJsonObject &o : report)
        if (o.value("line").toInt() == 2)
            QCOMPARE(o.value("message").toString(),
                QStringLiteral("cannot open foreground 'missing.png': no such file or folder"));
}

// Nothing runs until every line is good: each bad line is named, with its number.
void TstJobs::malformedListRunsNothing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    writeBytes(dir.filePath("jobs.tsv"), "f1.png\tb1.bmp\to1.bmp\nf1.png b1.bmp o2.bmp\nf1.png\tb1.bmp\to3.bmp\tnor\n");
    const Run run = runCli({"--jobs-file", "jobs.tsv", "--report", "r.jsonl"}, tmp.path());
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains("'jobs.tsv', line 2: 1 columns"), qPrintable(run.err));
    QVERIFY2(run.err.contains("'jobs.tsv', line 3: unknown mode 'nor'"), qPrintable(run.err));
    QVERIFY2(run.err.contains("no job was run"), qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(dir.filePath("o1.bmp")));
    // The report file is not created either, so a refused list leaves the folder as it was.
    QVERIFY(!QFileInfo::exists(dir.filePath("r.jsonl")));

    // The same holds for a list from standard input, which messages call 'standard input' in place
    // of a file name. The good first line must not run before the second has been read.
    const Run notUtf8 = runCli({"--jobs-file", "-"}, tmp.path(), "f1.png\tb1.bmp\to1.bmp\n\xe9\tb\tc\n");
    QCOMPARE(notUtf8.status, 2);
    QVERIFY2(notUtf8.err.contains("'standard input', line 2: the job list is not UTF-8 text"), qPrintable(notUtf8.err));
    QVERIFY(!QFileInfo::exists(dir.filePath("o1.bmp")));

    const Run missing = runCli({"--jobs-file", "nolist.tsv"}, tmp.path());
    QCOMPARE(missing.status, 2);
    QVERIFY2(
        missing.err.contains("cannot read the job list 'nolist.tsv': no such file or folder"), qPrintable(missing.err));
}

// Everything found before the first job runs gives exit status 2, all of it named in one run,
// and nothing is written: the arguments, the lists, standard input, outputs named twice.
void TstJobs::faultsBeforeAnyJob_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("jobs"); // jobs.tsv; empty: none
    QTest::addColumn<QByteArray>("stamps"); // stamps.txt; empty: none
    QTest::addColumn<QStringList>("messages"); // each on standard error

    // A command that is valid by itself: each row adds faults to it, so an exit status of 2 comes
    // from those alone.
    const QStringList one{"f1.png", "b1.bmp", "-o", "o.bmp"};
    const QByteArray none;
    // Lets each row stand as one call with its columns in order; `none` leaves out the file in
    // question.
    const auto row = [&](const char *name, const QStringList &args, const QByteArray &jobs, const QByteArray &stamps,
                         const QStringList &messages) { QTest::newRow(name) << args << jobs << stamps << messages; };
    row("an unknown option", one + QStringList{"--bogus"}, none, none, {"unknown option '--bogus'"});
    // The hint carries the value the user typed, so that it can be used as it is.
    row("-gravity points to --anchor", QStringList{"-gravity", "se"} + one, none, none,
        {"unknown option '-gravity': give --anchor se"});
    row("--gravity= too", QStringList{"--gravity=south"} + one, none, none,
        {"unknown option '--gravity': give --anchor south"});
    row("-geometry points to --at", QStringList{"-geometry", "+3+2"} + one, none, none,
        {"unknown option '-geometry': give --at +3+2"});
    // The second number would otherwise pass for another argument; the message puts both words
    // together in the accepted form.
    row("--at X Y as two words", QStringList{"--at", "-4", "-6"} + one, none, none, {"give --at -4,-6"});
    // The hint takes the suffix as the format and gives it in lower case, as the next row shows
    // with .JPG.
    row("-o .png names standard output as -o - -f png", {"f1.png", "b1.bmp", "-o", ".png"}, none, none,
        {"-o '.png' names no file, only a suffix", "give -o - -f png"});
    row("a suffix alone in a folder", {"f1.png", "b1.bmp", "-o", "out/.JPG"}, none, none, {"give -o - -f jpg"});
    // One above the largest value accepted.
    row("-j past its bound", one + QStringList{"-j", "257"}, none, none, {"--jobs needs a whole number from 1 to 256"});
    // Four bad values, four messages: checking must go on after the first fault.
    row("every bad value of one line", one + QStringList{"-m", "nor", "--quality", "0", "--shard", "3/2", "--at", "1"},
        none, none, {"unknown mode 'nor'", "--quality needs", "--shard needs", "--at needs X,Y or +X+Y"});
    row("an unknown option and a bad value", one + QStringList{"--bogus", "-m", "nor"}, none, none,
        {"unknown option '--bogus'", "unknown mode 'nor'"});
    row("a job list that is not there", {"--jobs-file", "nolist.tsv"}, none, none,
        {"cannot read the job list 'nolist.tsv': no such file or folder"});
    row("a stamp list that is not there", {"--stamps", "nolist.txt", "b1.bmp", "-o", "o.bmp"}, none, none,
        {"cannot read stamp list", "nolist.txt"});
    row("every faulty line of a stamp list", {"--stamps", "stamps.txt", "b1.bmp", "-o", "o.bmp"}, none,
        "f1.png,1\nf2.png,1,2\nf1.png,x,2\n", {"stamps.txt', line 1:", "stamps.txt', line 3:"});
    row("a faulty job list and an output named twice", {"--jobs-file", "jobs.tsv"},
        "f1.png\tb1.bmp\to.bmp\nbad line\nf2.png\tb2.png\to.bmp\n", none,
        {"'jobs.tsv', line 2: 1 columns", "line 3: 'o.bmp' is already the output of line 1", "no job was run"});
    // Three sources of faults in one command; none of them may end the run before the others have
    // been looked at.
    row("the job list, the stamp list and a --stamp, all faulty",
        {"--jobs-file", "jobs.tsv", "--stamps", "stamps.txt", "--stamp", "f1.png@1"}, "x\n", "a,b\n",
        {"'jobs.tsv', line 1:", "stamps.txt', line 1:", "stamp f1.png@1: expected"});
    // The names differ as text but lead to the same file in the output folder, where the second
    // would overwrite the first.
    row("two backgrounds give one output", {"--out-dir", "out", "-f", "png", "f1.png", "b2.png", "./b2.png"}, none,
        none, {"backgrounds 'b2.png' and './b2.png' both give"});
    row("--out-dir that is a file", {"--out-dir", "b1.bmp", "f1.png", "b2.png"}, none, none,
        {"cannot write into 'b1.bmp': it exists and is not a folder"});
    // The report is an output too, so it must not land on a picture that the list reads.
    row("a report over an input, and an output named twice", {"--jobs-file", "jobs.tsv", "--report", "b1.bmp"},
        "f1.png\tb1.bmp\to.bmp\nf1.png\tb2.png\to.bmp\n", none,
        {"would replace the input 'b1.bmp'", "line 2: 'o.bmp' is already the output of line 1"});
    // The stamp and the background both ask for standard input, which can be read only once.
    row("two pictures from standard input", {"--stamp", "-@1,1", "-", "-o", "o.bmp"}, none, none,
        {"standard input ('-') holds one picture"});
    row("standard input as the job list and a stamp", {"--jobs-file", "-", "--stamp", "-@0,0"}, none, none,
        {"standard input ('-') holds the job list here"});
    row("a list output that is a suffix alone", {"--jobs-file", "jobs.tsv"}, "f1.png\tb1.bmp\tout/.png\n", none,
        {"line 1: the output 'out/.png' names no file, only a suffix"});
}

void TstJobs::faultsBeforeAnyJob()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, jobs);
    QFETCH(QByteArray, stamps);
    QFETCH(QStringList, messages);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    if (!jobs.isEmpty())
        writeBytes(dir.filePath("jobs.tsv"), jobs);
    if (!stamps.isEmpty())
        writeBytes(dir.filePath("stamps.txt"), stamps);
    // Taken after the fixtures are written and with hidden entries included, so that a temporary
    // file left behind is noticed too.
    const QStringList before = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // A good job is always waiting on standard input. Rows that read it get something valid, and
    // if it were run by mistake, fromstdin.bmp would show up in the folder.
    const Run run = runCli(args, tmp.path(), "f1.png\tb1.bmp\tfromstdin.bmp\n");
    QCOMPARE(run.status, 2);
    for (const QString &message : messages)
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Besides the fault itself, each refusal has to end in something of use: where to find help,
    // or that no job was run.
    QVERIFY2(run.err.contains(QStringLiteral("--help")) || run.err.contains(QStringLiteral("no job was run")),
        qPrintable(run.err));
    // Compares the names at the top of the folder, not the contents of the files.
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

void TstJobs::skipExisting()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    writeBytes(dir.filePath("jobs.tsv"), "f1.png\tb1.bmp\to1.bmp\nf1.png\tb2.png\to2.bmp\nf2.png\tb3.png\to3.bmp\n");
    // Sets access and modification time alike, in seconds since 1970. Fixed times keep the test
    // free of the clock and of the file system's time resolution.
    const auto setTime = [&](const char *name, qint64 seconds) {
        const utimbuf times{time_t(seconds), time_t(seconds)};
        QCOMPARE(::utime(QFile::encodeName(dir.filePath(name)).constData(), &times), 0);
    };
    // All inputs get one old time before the first run, so that each later difference is one made
    // on purpose below.
    for (const char *input : {"f1.png", "f2.png", "b1.bmp", "b2.png", "b3.png"})
        setTime(input, 1000000);
    QCOMPARE(runCli({"--jobs-file", "jobs.tsv"}, tmp.path()).status, 0);

    setTime("o1.bmp", 2000000); // newer than both: up to date
    setTime("o2.bmp", 1000000); // as old as its inputs: up to date, as make judges
    setTime("o3.bmp", 2000000);
    // Of the three jobs only the last reads f2.png, so exactly one has to be written again.
    setTime("f2.png", 3000000); // o3's foreground changed since
    // Writing the same bytes again moves the modification time to now, which is why the time is
    // set once more right after.
    writeBytes(dir.filePath("o2.bmp"), readBytes(dir.filePath("o2.bmp")));
    setTime("o2.bmp", 1000000);
    const Run run = runCli({"--jobs-file", "jobs.tsv", "--skip-existing", "--report", "r.jsonl"}, tmp.path());
    QCOMPARE(run.status, 0);
    QCOMPARE(statuses(reportLines(dir.filePath("r.jsonl"))), (QStringList{"1:skipped", "2:skipped", "3:written"}));
    struct stat o1
    { };
    // The report's word is not enough: the time set above must still be there, which shows that
    // the skipped file was not touched.
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("o1.bmp")).constData(), &o1), 0);
    QCOMPARE(qint64(o1.st_mtime), qint64(2000000));

    // Without the switch every job is written again.
    const Run again = runCli({"--jobs-file", "jobs.tsv", "--report", "r.jsonl"}, tmp.path());
    QCOMPARE(again.status, 0);
    QCOMPARE(statuses(reportLines(dir.filePath("r.jsonl"))), (QStringList{"1:written", "2:written", "3:written"}));
}

// Run as three shares, the list gives exactly the outputs of one whole run, each written once
// and whatever the thread count;
// an output that repeats an earlier line's refuses the list in every share, before any job runs.
void TstJobs::shardsGiveTheSameOutputs()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writePictures(dir);
    QByteArray list;
    const char *fgs[] = {"f1.png", "f2.png", "f 3.bmp"};
    const char *bgs[] = {"b1.bmp", "b2.png", "b3.png", "名 b4.png"};
    // Three foregrounds against four backgrounds repeat a pair only after twelve jobs, so all
    // eleven differ. The offsets run from -3 to 7, and {DIR} is filled in below so that the two
    // lists differ in their folder only.
    for (int i = 0; i < 11; ++i)
        list += QByteArray(fgs[i % 3]) + '\t' + bgs[i % 4] + "\t{DIR}/o" + QByteArray::number(i) + ".png\txor\t"
            + QByteArray::number(i - 3) + ",1\n";
    for (const char *folder : {"whole", "shared"}) {
        QByteArray forFolder = list;
        forFolder.replace("{DIR}", folder);
        writeBytes(dir.filePath(QStringLiteral("%1.tsv").arg(QString::fromLatin1(folder))), forFolder);
    }
    QCOMPARE(runCli({"--jobs-file", "whole.tsv", "-f", "png"}, tmp.path()).status, 0);
    QStringList reported;
    // Eleven jobs fall into shares of 4, 4 and 3.
    for (int k = 1; k <= 3; ++k) {
        const QString report = QStringLiteral("r%1.jsonl").arg(k);
        // One thread each, the whole list on every core: the pixels must not care.
        const Run run = runCli({"--jobs-file", "shared.tsv", "-f", "png", "-j", "1", "--shard",
                                   QStringLiteral("%1/3").arg(k), "--report", report},
            tmp.path());
        QCOMPARE(run.status, 0);
        reported << statuses(reportLines(dir.filePath(report)));
    }
    // The pieces are sorted one by one; put together they need another sort to be compared with
    // `all`, which is sorted as text as well.
    reported.sort();
    QStringList all;
    for (int line = 1; line <= 11; ++line)
        all << QStringLiteral("%1:written").arg(line);
    all.sort();
    // Equality of the full lists shows that each line was written by exactly one share: a job done
    // twice would appear twice.
    QCOMPARE(reported, all);
    for (int i = 0; i < 11; ++i) {
        const QString name = QStringLiteral("o%1.png").arg(i);
        const QByteArray whole = readBytes(dir.filePath("whole/" + name));
        // readBytes() gives nothing for a missing file, so without this check two missing outputs
        // would count as equal.
        QVERIFY(!whole.isEmpty());
        QCOMPARE(readBytes(dir.filePath("shared/" + name)), whole);
    }
    // Each half gets only one of these two lines and sees no clash in its own share. The check
    // must therefore look at the whole list before it is divided; otherwise two machines would
    // write the same file.
    writeBytes(dir.filePath("repeat.tsv"), "f1.png\tb1.bmp\tagain/o.bmp\nf2.png\tb2.png\tagain/o.bmp\n");
    for (const char *share : {"1/2", "2/2"})
        QCOMPARE(runCli({"--jobs-file", "repeat.tsv", "--shard", share}, tmp.path()).status, 2);
    QVERIFY(!QFileInfo::exists(dir.filePath("again")));
}

void TstJobs::reportLine()
{
    Job job;
    job.line = 7;
    // Quotes, a tab and, in the output, a line break: each has to be escaped, as a report is read
    // line by line.
    job.foreground = QStringLiteral("a \"q\"\t.png");
    job.background = QStringLiteral("名.png");
    job.output = QStringLiteral("o\n.bmp");
    const QByteArray line = cli::Report::line(job, cli::JobStatus::Failed,
        cli::Failure{imagefiles::Cause(imagefiles::Cause::Damaged, QStringLiteral("why")), QStringLiteral("said why")},
        0.12345, 4096);
    // Also shows that line() leaves out the final newline, which is up to whoever writes the
    // report.
    QVERIFY(!line.contains('\n'));
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    QCOMPARE(o.value("line").toInt(), 7);
    QCOMPARE(o.value("foreground").toString(), job.foreground);
    QCOMPARE(o.value("background").toString(), job.background);
    QCOMPARE(o.value("output").toString(), job.output);
    QCOMPARE(o.value("status").toString(), QStringLiteral("failed"));
    QCOMPARE(o.value("cause").toString(), QStringLiteral("damaged"));
    QCOMPARE(o.value("message").toString(), QStringLiteral("said why"));
    // Seconds are given to three decimals: 0.12345 becomes 0.123.
    QCOMPARE(o.value("seconds").toDouble(), 0.123);
    QCOMPARE(o.value("pixel_bytes").toInteger(), 4096);
}

// Causes no run of the command line can be made to give here, and why: each still has its test
// where it can be made.
namespace {
// Keyed by the cause's identity as the report writes it. Only the keys are looked up, by
// everyCauseInTheReport_data(); the texts are there for the reader. An entry here stops the
// missing-row failure for its cause, so it needs a true reason.
const QHash<QString, const char *> &causesNotProvoked()
{
    static const QHash<QString, const char *> reasons{
        {"", "no cause: nothing was refused"},
        {"other", "a text without an identity: none is reported"},
        {"no_name", "the command line always has a name"},
        {"read_only_file_system", "needs a read-only mount"},
        {"device_error", "needs a failing device"},
        {"system_error", "an errno without a cause of its own: none that a run can be made to give"},
        {"module_stale", "needs a module of another build beside the program (tst_modern)"},
        {"out_of_memory", "needs the system to refuse memory (tst_cli, tst_streaming under prlimit)"},
        {"too_many_scans", "needs a progressive JPEG of hundreds of scans (tst_jpeg_webp)"},
        {"write_failed", "needs an encoder that fails (tst_outputfile)"},
        {"folder_missing", "every output's folder is made first"},
        {"too_large_for_bmp", "needs a background that fills 4 GiB (tst_streaming: the sink alone)"},
        {"decoder_timed_out", "a full CPU budget (tst_sandbox, by hand)"},
        {"decoder_not_started", "needs a template that cannot be started or fork (tst_sandbox)"},
        {"too_much_work", "needs a file crafted to cost far more than its size (tst_jpeg_webp, tst_modern)"},
        {"confinement_refused", "the command line's one notice, not a job's cause"},
    };
    return reasons;
}

} // namespace

// Every cause a job can fail with, provoked as a user meets it, through the JSON report: its
// identity, and a message that is the sentence standard error gives, whichever path read the
// files (streamed or whole). A cause added without a row here, or a reason above, fails.
void TstJobs::everyCauseInTheReport_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("script"); // run in a folder holding fg.png, bg.bmp, bg.png and st.png
    // "confinement": needs the decoding processes' confinement; "no sanitizer": a sanitizer's
    // runtime needs what the case takes away (descriptors), and reports its own error instead.
    QTest::addColumn<QString>("needs");
    QSet<QString> provoked;
    // Notes the cause as provoked and uses it as the row's name, so a second case for the same
    // cause needs a newRow() of its own.
    const auto row = [&](const char *cause, const char *script, const char *needs = "") {
        provoked << QString::fromLatin1(cause);
        QTest::addRow("%s", cause) << QString::fromLatin1(cause) << QString::fromUtf8(script)
                                   << QString::fromLatin1(needs);
    };
    row("not_found", "$CLI missing.png bg.bmp -o o.bmp --report r.jsonl");
    row("not_a_folder", "touch afile; $CLI fg.png bg.bmp -o afile/sub/o.bmp --report r.jsonl");
    row("access_denied", "$CLI fg.png bg.bmp -o /sys/o.bmp --report r.jsonl"); // sysfs: even for root
    row("is_folder", "mkdir d; $CLI d bg.bmp -o o.bmp --report r.jsonl");
    // The device never ends, so it must be refused by its kind and not read.
    row("not_regular_file", "$CLI /dev/zero bg.bmp -o o.bmp --report r.jsonl");
    row("empty_file", ": > e.png; $CLI e.png bg.bmp -o o.bmp --report r.jsonl");
    // printf writes one n for each of 300 numbers, more than the 255 bytes a file name may have on
    // common Linux file systems.
    row("name_too_long", "$CLI fg.png bg.bmp -o $(printf 'n%.0s' {1..300}).bmp --report r.jsonl");
    row("symlink_loop", "ln -s loop loop; $CLI loop bg.bmp -o o.bmp --report r.jsonl");
    // The descriptors a run holds before it opens the foreground vary a little with the system.
    row("too_many_open_files",
        "for n in 5 6 7 8 9; do (ulimit -n $n; PICUNITE_SANDBOX=off $CLI fg.png bg.bmp -o o.bmp --report r.jsonl);"
        " grep -q too_many_open_files r.jsonl 2>/dev/null && break; done",
        "no sanitizer");
    row("unrecognised", "printf hello > t.png; $CLI t.png bg.bmp -o o.bmp --report r.jsonl");
    row("unsupported_variant", // a BMP of compression 4, a JPEG inside
        "printf 'BM\\x7a\\0\\0\\0\\0\\0\\0\\0\\x36\\0\\0\\0\\x28\\0\\0\\0\\x07\\0\\0\\0"
        "\\x05\\0\\0\\0\\x01\\0\\x18\\0\\x04\\0\\0\\0' > j.bmp; head -c 100 /dev/zero >> j.bmp;"
        " $CLI fg.png j.bmp -o o.bmp --report r.jsonl");
    row("module_missing", // a program without its module beside it, decoding in its own process
        "mkdir bin; cp $CLI bin/; printf '\\xff\\x0a%030d' 0 > x.jxl;"
        " PICUNITE_SANDBOX=off bin/picunite-cli x.jxl bg.bmp -o o.bmp --report r.jsonl");
    row("decoder_missing", // the same program confined: no picunite-decode beside it for the module
        "mkdir bin; cp $CLI bin/; printf '\\xff\\x0a%030d' 0 > x.jxl; bin/picunite-cli x.jxl bg.bmp -o o.bmp"
        " --report r.jsonl");
    // The signature and the IHDR chunk take 33 bytes, so the file is known as a PNG with a proper
    // size and ends in a later chunk.
    row("truncated", "head -c 60 bg.png > cut.png; $CLI fg.png cut.png -o o.bmp --report r.jsonl");
    // The same cut file as a stamped background, which is read on another path: the cause must not
    // depend on that.
    QTest::newRow("truncated, streamed with a stamp")
        << QStringLiteral("truncated")
        << QStringLiteral("head -c 60 bg.png > cut.png; $CLI --stamp st.png@1,1 cut.png -o o.bmp --report r.jsonl")
        << QString();
    row("damaged", // bytes of the compressed data overwritten: the chunk's CRC fails
        "cp bg.png d.png; printf '\\xff\\xff\\xff\\xff' | dd of=d.png bs=1 seek=70 conv=notrunc 2>/dev/null;"
        " $CLI fg.png d.png -o o.bmp --report r.jsonl");
    row("bad_header", // a BMP whose header claims 7 bytes
        "printf 'BM\\x46\\0\\0\\0\\0\\0\\0\\0\\x36\\0\\0\\0\\x07\\0\\0\\0' > h.bmp;"
        " head -c 80 /dev/zero >> h.bmp; $CLI fg.png h.bmp -o o.bmp --report r.jsonl");
    // Only a header, with no pixels after it: the answer must be too_large and not truncated, so
    // the size has to be judged before any data is read.
    row("too_large", "printf 'P6 100000 100000 255\\n' > big.ppm; $CLI big.ppm bg.bmp -o o.bmp --report r.jsonl");
    // Each write to /dev/full fails as if the disk were full. The report goes to a file of its own
    // and can still be written.
    row("disk_full", "$CLI fg.png bg.bmp -o - --report r.jsonl > /dev/full");
    row("output_not_regular", "$CLI fg.png bg.bmp -o /dev/null --report r.jsonl");
    // The output is the command's own background, which must survive.
    row("replaces_input", "$CLI fg.png bg.bmp -o bg.bmp --report r.jsonl");
    // An ordinary run makes f.jpg first; the variables stand before the second command and apply
    // to that one only.
    row("decoder_failed", // a libjpeg that crashes the decoding process
        "$CLI fg.png bg.bmp -o f.jpg && LD_PRELOAD=$(dirname $CLI)/libpicunite-hostile-jpeg.so PICUNITE_HOSTILE=crash"
        " PICUNITE_HOSTILE_TARGET=x $CLI f.jpg bg.bmp -o o.bmp --report r.jsonl",
        "confinement");
    // Walks the identities from 0 until the name falls back to "other", so a newly added cause is
    // found without a count to keep up to date.
    for (int id = 0; id < 256; ++id) {
        const QString name = QLatin1String(imagefiles::Cause::causeName(imagefiles::Cause::Id(id)));
        if (name == QLatin1String("other") && id != imagefiles::Cause::Other)
            break; // past the last identity
        // The row has no script, which everyCauseInTheReport() reports as a failure under the
        // cause's name.
        if (!provoked.contains(name) && !causesNotProvoked().contains(name))
            QTest::addRow("%s: no row", qPrintable(name)) << name << QString() << QString();
    }
}

void TstJobs::everyCauseInTheReport()
{
    QFETCH(QString, cause);
    QFETCH(QString, script);
    QFETCH(QString, needs);
    const bool confined = needs == QLatin1String("confinement");
    QVERIFY2(!script.isEmpty(), "a cause without a row here, nor a reason in causesNotProvoked()");
#if defined(__SANITIZE_ADDRESS__)
    if (confined)
        QSKIP("a library preloaded before the sanitizer's runtime stops the program");
    if (needs == QLatin1String("no sanitizer"))
        QSKIP("the sanitizer's runtime needs the descriptors the case takes away");
#endif
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(test::writeScriptFixtures(QDir(tmp.path())));
    // A decode here starts the decoding processes, which tell what confines them.
    if (confined
        && (!imagefiles::readImageFile(QDir(tmp.path()).filePath("fg.png"))
            || !(imagefiles::sandbox::confinement() & imagefiles::sandbox::ConfinedSeccomp)))
        QSKIP("the kernel refuses the confinement here");
    // The program ends with a non-zero status in these cases, and as the last command it would
    // make the script fail. The final `true` leaves only the script's own troubles to count.
    const test::ScriptRun run = test::runScript(script + QStringLiteral("\ntrue"), tmp.path());
    QVERIFY2(run.passed, qPrintable(run.output));
    const QList<QJsonObject> lines = reportLines(QDir(tmp.path()).filePath("r.jsonl"));
    // A command without a list is one job and gives one line, failed or not. With no report at
    // all, the script's output tells why.
    QVERIFY2(lines.size() == 1, qPrintable(run.output));
    const QJsonObject &o = lines.first();
    QCOMPARE(o.value("status").toString(), QStringLiteral("failed"));
    QCOMPARE(o.value("cause").toString(), cause);
    // One shape: the sentence that names the file or the stream, then the cause.
    const QString message = o.value("message").toString();
    static const QRegularExpression sentence(QStringLiteral("^(cannot |not writing ).*: .+"));
    QVERIFY2(sentence.match(message).hasMatch(), qPrintable(message));
}

// Job lists from outside, as the shell runs them (see cliscript.h).
void TstJobs::asTheShellRunsIt_data()
{
    QTest::addColumn<QString>("script");
    const auto row = [](const char *name, const char *script) { QTest::newRow(name) << QString::fromUtf8(script); };

    // Handled as C strings, both outputs would end at the NUL and become the same file "dup". The
    // list has to be refused as a whole before such a file can appear.
    row("a NUL byte in a name: the list is refused",
        "printf 'fg.png\\tbg.bmp\\tdup\\000a.bmp\\nfg.png\\tbg.bmp\\tdup\\000b.bmp\\n' | $CLI --jobs-file - 2>err\n"
        "check '[ $? = 2 ]' status; check 'grep -q NUL err' message; check '[ ! -e dup ]' 'nothing written'\n");
    // The two outputs differ as text and are one file through the link, so comparing names is not
    // enough. The good first line must not run either. The second half tries two backgrounds,
    // bg.bmp and bg.png, whose outputs would share one name.
    row("one output named two ways, through a link to its folder: refused before any job",
        "mkdir out; ln -s out link\n"
        "printf 'fg.png\\tbg.bmp\\tfirst.bmp\\nfg.png\\tbg.bmp\\tout/a.bmp\\nst.png\\tbg.bmp\\tlink/a.bmp\\n' > l.tsv\n"
        "$CLI --jobs-file l.tsv 2>err; check '[ $? = 2 ]' status\n"
        "check 'grep -q \"line 3: .link/a.bmp. is already the output of line 2\" err' message\n"
        "check '[ ! -e first.bmp ] && [ ! -e out/a.bmp ]' 'no job ran'\n"
        "$CLI --out-dir out -f png fg.png bg.bmp bg.png 2>err; check '[ $? = 2 ]' 'two backgrounds, one output'\n"
        "check 'grep -q \"both give\" err' message\n");
    // The expected picture is made in two separate runs, first the foreground with xor and then
    // the stamp with cover. The modes differ, so a swapped order would show.
    row("a list with --stamp: the stamps painted after each line's foreground",
        "printf 'fg.png\\tbg.bmp\\tl1.bmp\\txor\\t1,1\\n' > l.tsv\n"
        "$CLI --jobs-file l.tsv --stamp st.png@2,2:cover || fail run\n"
        "$CLI -m xor --at 1,1 fg.png bg.bmp -o step.bmp && $CLI -m cover --at 2,2 st.png step.bmp -o want.bmp\n"
        "check 'cmp -s l1.bmp want.bmp' 'foreground, then stamp'\n");
    // The anchored jobs must equal runs with plain offsets: fg.png with 1,1 lands at 2,1 and
    // st.png without an offset at 5,3. Each suffix picks the format of its own line. The second
    // list holds an unknown suffix and standard output as a target; both are refused, each under
    // its line.
    row("--anchor and the suffix's format for every line",
        "printf 'fg.png\\tbg.bmp\\ta.png\\txor\\t1,1\\nst.png\\tbg.bmp\\tb.bmp\\n' > l.tsv\n"
        "$CLI --jobs-file l.tsv --anchor se || fail run\n"
        "$CLI -m xor --at 2,1 -f png fg.png bg.bmp -o a2.png && $CLI --at 5,3 st.png bg.bmp -o b2.bmp\n"
        "check 'cmp -s a.png a2.png' 'line 1'; check 'cmp -s b.bmp b2.bmp' 'line 2'\n"
        "printf 'fg.png\\tbg.bmp\\ta.xyz\\nfg.png\\tbg.bmp\\t-\\n' | $CLI --jobs-file - 2>err\n"
        "check '[ $? = 2 ] && grep -q \"line 1: cannot tell the format\" err && grep -q \"line 2: .-. as an output\" "
        "err' refused\n");
    // File times are set so that one input at a time decides: a stamp newer than the output leads
    // to a new write, an older one to a skip. The last run repeats the first case for a list line,
    // where the stamp comes from the command line and not from the list.
    row("skip-existing looks at every input, stamps too",
        "$CLI --stamp st.png@1,1 bg.bmp -o o.bmp || fail run; touch -d '1 hour ago' o.bmp bg.bmp\n"
        "$CLI --stamp st.png@1,1 bg.bmp -o o.bmp --skip-existing --report r1; grep -q '\"status\":\"written\"' r1 || "
        "fail 'a newer stamp'\n"
        "touch -d '2 hours ago' st.png\n"
        "$CLI --stamp st.png@1,1 bg.bmp -o o.bmp --skip-existing --report r2; grep -q '\"status\":\"skipped\"' r2 || "
        "fail 'up to date'\n"
        "touch st.png; $CLI fg.png bg.bmp -o f.bmp; touch -d '1 hour ago' bg.bmp f.bmp; touch -d '2 hours ago' fg.png\n"
        "$CLI --jobs-file <(printf 'fg.png\\tbg.bmp\\tf.bmp\\n') --stamp st.png@0,0 --skip-existing --report r3\n"
        "grep -q '\"status\":\"written\"' r3 || fail 'a list line whose stamp is newer'\n");
    // Bands of two rows force the streamed path even for these small pictures. The second command
    // has stamps and no foreground; the report must list them in the order given.
    row("the report of a streamed job names its foreground and its pixel memory",
        "PICUNITE_BAND_ROWS=2 $CLI fg.png bg.bmp -o o.bmp --report r || fail run\n"
        "check 'grep -q \"\\\"foreground\\\":\\\"fg.png\\\"\" r' foreground\n"
        "check '! grep -q \"\\\"pixel_bytes\\\":0\" r' 'pixel bytes'\n"
        "$CLI --stamp st.png@0,0 --stamp fg.png@1,1 bg.bmp -o s.bmp --report r2 || fail run\n"
        "check 'grep -q \"\\\"stamps\\\":\\[\\\"st.png\\\",\\\"fg.png\\\"\\]\" r2' stamps\n");
    // Standard error stays readable however bad the list is: 100000 faults less the 20 named leave
    // 99980 to count.
    row("a hundred thousand faulty lines: twenty named, the rest counted",
        "yes 'x' | head -n 100000 > l.tsv; $CLI --jobs-file l.tsv 2>err; check '[ $? = 2 ]' status\n"
        "check '[ $(grep -c \"line [0-9]*: 1 columns\" err) = 20 ]' 'twenty named'\n"
        "check 'grep -q \"and 99980 more lines\" err' counted\n");
}

void TstJobs::asTheShellRunsIt()
{
    QFETCH(QString, script);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(test::writeScriptFixtures(QDir(tmp.path())));
    // The script judges itself through its check and fail calls; its output is shown when one of
    // them objects.
    const test::ScriptRun run = test::runScript(script, tmp.path());
    QVERIFY2(run.passed, qPrintable(run.output));
}

// Runs without a GUI application, like the program it tests, whose display variables runCli()
// takes away.
QTEST_GUILESS_MAIN(TstJobs)
#include "tst_jobs.moc"
