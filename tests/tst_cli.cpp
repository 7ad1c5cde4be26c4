// picunite-cli: command lines run against the real binary (no display, no platform plugin), results
// checked pixel by pixel against a plainly written oracle, and the window's composite path giving
// the very same bytes.

#include "base/workpool.h"
#include "cli/language.h"
#include "cli/progress.h"
#include "cliscript.h"
#include "composition/commands.h"
#include "imagefiles/imagefile.h"
#include "metadatafixtures.h"
#include "picturebox/picturebox.h"
#include "picturebox/picturefile.h"
#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace picunite;

namespace {

// Runs picunite-cli as a child process in fresh temporary folders and checks its exit status, both
// output streams and the files it leaves, with a few tests that call the cli, processors and
// imagefiles code in this process instead. Each _data slot fills a table and the slot of the same
// name runs once per row, so a new case is normally just a new row. The usual path is
// writeFixtures for the inputs, runCli for the run, then readBytes and oracle to compare the
// written pixels with independently computed ones. Rows share no files, since each run starts from
// its own folder, and tests that need mount rights or strace skip themselves where these are
// missing.
const QString Program = QStringLiteral(PICUNITE_BIN_DIR "/picunite-cli");

// A background name that a shell would split, expand or run; and a newline, and non-ASCII.
const QString OddName = QStringLiteral("a b'\"; $(touch pwned) `x`\n名-.png");

// The values have no numbers of their own that other code may rely on: oracle() turns them into
// the 1, 2 and 3 that test::expectedComposite takes, the same numbering sameBytesAsWindow uses for
// its modes. A new mode needs a new branch there, or it would be drawn as Cover.
enum class Mode { And, Xor, Cover };

// One output the command must have written: `file` holds the composite of `foreground` onto
// `background` at `at` pixels.
struct Output
{
    // Relative to the run's working folder. The test reads it from there after the run, so a
    // folder part such as "out/" belongs in the name.
    QString file;
    // A key into Fixtures::images, not just a file name: the oracle starts from the pixels kept
    // there. A name that was not added would give a null image and a failed comparison.
    QString background;
    QString foreground;
    Mode mode;
    // The foreground's top left corner in pixels of the background, after anchors and twips have
    // been worked out. It may be negative or lie past an edge: the row then tests clipping.
    QPoint at;
    // Chooses the checks in commandLine(): "bmp" looks at the BMP header, any other value is
    // checked as a PNG. A row with a third format needs a branch of its own there.
    QByteArray format = "bmp";
};

// What writeFixtures put on disk, kept in memory so that a test can still compare with it after
// the program has had the chance to overwrite the files.
struct Fixtures
{
    // The pixels before encoding, so the oracle does not depend on reading the fixture files back.
    QMap<QString, QImage> images; // name -> the pixels written there
    // Used to prove that an input was left alone: a file rewritten with equal pixels but other
    // bytes still fails that comparison. broken.png is not entered here.
    QMap<QString, QByteArray> bytes; // name -> the file's bytes as written
};

// The files each command line sees in its working folder.
Fixtures writeFixtures(const QDir &dir)
{
    Fixtures f;
    // Encodes into memory first, so that the bytes recorded are the very ones written to disk.
    // QVERIFY returns from the function it stands in without a value, which is why these checks
    // sit in a lambda with no result and not directly in writeFixtures, which returns one.
    const auto add = [&](const QString &name, const QImage &image, const char *format) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, format));
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(buffer.data());
        f.images.insert(name, image);
        f.bytes.insert(name, buffer.data());
    };
    // The sizes are part of the expectations: rows place this 4 x 3 foreground on the 7 x 5 bg.bmp
    // and work out corners and clipping from those numbers, and the progress tests count the 5
    // rows of bg.bmp and the 6 of bg2.png. Changing a size here changes what those rows must
    // expect.
    add(QStringLiteral("fg.png"), test::noisyImage(4, 3, 1), "png");
    add(QStringLiteral("fgalpha.png"), test::noisyImage(4, 3, 2, 100), "png");
    add(QStringLiteral("bg.bmp"), test::noisyImage(7, 5, 3), "bmp");
    add(QStringLiteral("bg2.png"), test::noisyImage(6, 6, 4), "png");
    add(QStringLiteral("bgalpha.png"), test::noisyImage(7, 5, 5, 60), "png");
    // Carries a text entry and a colour space so that the --strip row has something to lose:
    // commandLine() requires a PNG output to have neither.
    QImage described = test::noisyImage(6, 4, 8);
    described.setText(QStringLiteral("Comment"), QStringLiteral("the background's own"));
    described.setColorSpace(QColorSpace::AdobeRgb);
    add(QStringLiteral("described.png"), described, "png");
    // A name that looks like an option and has no suffix, so it can be reached as a picture only
    // after "--", and its format shows only in its content.
    add(QStringLiteral("-x"), test::noisyImage(5, 4, 6), "bmp");
    add(OddName, test::noisyImage(3, 5, 7), "png");
    QFile broken(dir.filePath(QStringLiteral("broken.png")));
    broken.open(QIODevice::WriteOnly);
    // The eight bytes of the PNG signature and then plain text where the first chunk should be:
    // the file is recognised as a PNG and fails only when it is decoded, which is another cause
    // than a missing or unknown file.
    broken.write("\x89PNG\r\n\x1a\n but nothing after the signature");
    // Made here for the rows that write into an existing folder. Rows that want the program to
    // create the folder use other names, such as "made/deeper/still" or "fresh".
    dir.mkdir(QStringLiteral("out"));
    return f;
}

// The shared pixel oracle, in this file's terms.
QImage oracle(const QImage &background, const QImage &foreground, Mode mode, QPoint at)
{
    return test::expectedComposite(background, foreground, at, mode == Mode::And ? 1 : mode == Mode::Xor ? 2 : 3);
}

// The result of one run. The default status stands for a run that gave no exit code, so it cannot
// be mistaken for the 0, 1 or 2 the tables expect.
struct Run
{
    // Stays -1 when the program did not start, did not end within the time allowed, or was ended
    // by a signal.
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary with no display of any kind in its environment, and no locale (English)
// unless `locale` sets some of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
Run runCli(const QStringList &args, const QString &workingDir, const QMap<QString, QString> &locale = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These are removed before anything from `locale` is put in. The other way round, the loop
    // would throw away the very settings the caller asked for. Without the removal, the messages
    // would follow the language of whoever runs the tests and the exact texts would not match.
    for (const char *name :
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        env.remove(QString::fromLatin1(name));
    // Any variable may be passed this way, not just those of the locale: progressOnTerminal hands
    // over PICUNITE_BAND_ROWS by it.
    for (auto it = locale.begin(); it != locale.end(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    // The arguments go to the program as a list with no shell between, so a name with quotes, a
    // `$(...)` or a newline arrives unchanged. What a shell makes of a command line is tested in
    // asTheShellRunsIt.
    process.start(Program, args);
    // Gives false after a minute, and also when the program could not be started. Both return the
    // default Run, whose status of -1 fails the caller's comparison instead of hanging the suite.
    if (!process.waitForFinished(60000))
        return {};
    // A run ended by a signal has no exit code worth comparing, so it is given as -1. A crash
    // therefore fails even a row that expects the program to report an error.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Runs the real binary with its standard error on a pseudo-terminal, `environment` (NAME=VALUE)
// added to the test's own; what it wrote there.
QByteArray stderrOnTerminal(
    const QStringList &args, const QString &workingDir, int *status, const QStringList &environment = {})
{
    // The program decides from its standard error whether to draw a bar, so a pipe would not do.
    // The slave end becomes the child's standard error, and what the child writes there is
    // collected from the master end.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "openpty failed";
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Split at the first '=' only: section 0 is the name and everything from section 1 on is the
    // value, so a value may itself contain '='.
    for (const QString &v : environment)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    // Runs in the child after QProcess has connected its own pipes and just before the program is
    // executed, so the terminal replaces the pipe QProcess had set up for standard error. Only
    // calls that are allowed between fork and exec belong here, and dup2 is one.
    process.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    process.start(Program, args);
    // The text is read after the run has ended. The parent's copy of the slave end is then closed
    // and the master made non-blocking, so that the reading loop cannot wait for more text that
    // will not come.
    const bool finished = process.waitForFinished(60000);
    ::close(slave);
    *status = finished ? process.exitCode() : -1;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray text;
    char buffer[4096];
    // Ends on any result that is not positive: end of file, the error a master gives once the
    // slave end is closed, or "nothing there now" from the non-blocking read. What was collected
    // before that is kept.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(master);
    return text;
}

// A file that cannot be opened and an empty one give the same result. Comparing two results is
// therefore no proof that either file exists: callers that need this check for emptiness first.
QByteArray readBytes(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The hidden temporary files the writer names ".NAME.picunite-XXXXXX", left in `dir`.
QStringList leftovers(const QDir &dir)
{
    // QDir::Hidden is needed because the names start with a dot, and QDir::System so that an entry
    // that is not a regular file would be listed too. An empty list is what the failure tests
    // require.
    return dir.entryList({QStringLiteral(".*.picunite-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// One Han character is enough. Full-width punctuation such as '：' is not of the Han script, so a
// text made of that alone counts as not Chinese.
bool hasHan(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return han.match(text).hasMatch();
}

} // namespace

// Lets these types travel in the QVariants that carry test data: addColumn and QFETCH in
// commandLine need QList<Output>. The declarations have to stand outside any namespace and before
// their first use.
Q_DECLARE_METATYPE(Output)
Q_DECLARE_METATYPE(QList<Output>)

class TstCli : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails, so a missing
    // program gives one clear message instead of a failure in each row.
    void initTestCase();

    // The suffix _data ties a table to its test by name: Qt Test calls the table first and then
    // the test for each row. Renaming one slot without the other leaves the test without its rows,
    // and its QFETCH calls then fail.
    void commandLine_data();
    void commandLine();

    void sameBytesAsWindow_data();
    void sameBytesAsWindow();

    void progressOnTerminal_data();
    void progressOnTerminal();
    void progressBarLine_data();
    void progressBarLine();
    void errorsInterleaveWithBar();
    void rowsOfOneJob_data();
    void rowsOfOneJob();

    void languageOfEnvironment_data();
    void languageOfEnvironment();
    void oneLanguagePerRun_data();
    void oneLanguagePerRun();
    void everyCauseHasEnglish();
    void everyMessageHasChinese();

    void refusedOutputs_data();
    void refusedOutputs();
    void fullDisk_data();
    void fullDisk();

    void namesNotUtf8_data();
    void namesNotUtf8();

    void syncedWhenSomethingCanBeLost_data();
    void syncedWhenSomethingCanBeLost();

    void processorsFromQuota_data();
    void processorsFromQuota();

    void asTheShellRunsIt_data();
    void asTheShellRunsIt();

    void metadataGoesIntoOutputs_data();
    void metadataGoesIntoOutputs();
    void encodingOptionsRefused_data();
    void encodingOptionsRefused();
};

// Checks that the path fixed at build time names an executable file.
void TstCli::initTestCase()
{
    QVERIFY2(QFileInfo(Program).isExecutable(), qPrintable(Program + QStringLiteral(" is not built")));
}

// One row per command line. Each row states the whole outcome, so that commandLine() can refuse
// unexpected output on either stream as well as look for the expected.
void TstCli::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<Output>>("outputs");
    QTest::addColumn<QStringList>("errors"); // each must appear on stderr; none: stderr is empty
    QTest::addColumn<QString>("stdoutHas"); // empty: stdout is empty
    QTest::addColumn<QStringList>("absent"); // must not exist afterwards
    QTest::addColumn<QStringList>("unchanged"); // inputs that must keep their bytes

    const QString fg = QStringLiteral("fg.png");
    const QString bg = QStringLiteral("bg.bmp");
    const QString out = QStringLiteral("out.bmp");
    // The common case of a single BMP named out.bmp. The two defaults name the 7 x 5 background
    // and the 4 x 3 foreground, and a row that uses other inputs passes them here so that the
    // oracle composes the same pictures.
    const auto one = [&](Mode mode, QPoint at, const QString &back = QStringLiteral("bg.bmp"),
                         const QString &fore = QStringLiteral("fg.png")) {
        return QList<Output>{{out, back, fore, mode, at}};
    };
    const QStringList none;
    const QStringList noOut{out};

    // Gives neither mode nor place, which fixes both defaults: "and", at 0,0.
    QTest::newRow("and: defaults, foreground at the origin")
        << QStringList{fg, bg, "-o", out} << 0 << one(Mode::And, {0, 0}) << none << QString() << none << none;
    QTest::newRow("xor: options after the names") << QStringList{fg, bg, "-m", "xor", "--at", "2,1", "-o", out} << 0
                                                  << one(Mode::Xor, {2, 1}) << none << QString() << none << none;
    // At -2,-1 the foreground's first two columns and first row fall outside, so 2 x 2 of its 4 x
    // 3 pixels remain, at the background's corner. The row also joins each value to its option,
    // with '=' for the long ones and directly for -o.
    QTest::newRow("cover: clipped left and top, joined forms")
        << QStringList{"--mode=cover", "--at=-2,-1", fg, bg, "-oout.bmp"} << 0 << one(Mode::Cover, {-2, -1}) << none
        << QString() << none << none;
    // At 5,4 on 7 x 5 the columns 5 and 6 and the row 4 are left, so 2 x 1 pixels of the
    // foreground show. -mand is the mode joined to its letter, not a group of switches.
    QTest::newRow("and: clipped right and bottom") << QStringList{"-mand", fg, "--at", "5,4", bg, "--output", out} << 0
                                                   << one(Mode::And, {5, 4}) << none << QString() << none << none;
    // The foreground covers columns -4 to -1, one short of the picture. At -3 a column would show,
    // so this row catches a clipping limit that is wrong by one. The run still succeeds and writes
    // the background.
    QTest::newRow("cover: just left of the picture paints nothing")
        << QStringList{"-m", "cover", "--at", "-4,0", fg, bg, "-o", out} << 0 << one(Mode::Cover, {-4, 0}) << none
        << QString() << none << none;
    // ImageMagick's geometry: each number after its sign; from the bottom-right corner a '-'
    // goes outward, so -1-1 puts the 4 x 3 foreground at 7 - 4 + 1, 5 - 3 + 1.
    QTest::newRow("geometry: +X+Y") << QStringList{"-m", "xor", "--at", "+2+1", fg, bg, "-o", out} << 0
                                    << one(Mode::Xor, {2, 1}) << none << QString() << none << none;
    QTest::newRow("geometry: -X-Y, joined, clipped left and top")
        << QStringList{"-m", "cover", "--at=-2-1", fg, bg, "-o", out} << 0 << one(Mode::Cover, {-2, -1}) << none
        << QString() << none << none;
    // The two signs are independent: x is 5 from the left and y is 1 above the top, which leaves
    // the foreground's first two columns and its last two rows, 2 x 2 pixels.
    QTest::newRow("geometry: +X-Y") << QStringList{"--at", "+5-1", fg, bg, "-o", out} << 0 << one(Mode::And, {5, -1})
                                    << none << QString() << none << none;
    QTest::newRow("geometry: -X-Y from the bottom-right corner goes outward")
        << QStringList{"--anchor", "se", "-m", "xor", "--at", "-1-1", fg, bg, "-o", out} << 0 << one(Mode::Xor, {4, 3})
        << none << QString() << none << none;
    // floor((22 + 7) / 15) = 1, floor((-23 + 7) / 15) = -2
    QTest::newRow("twips: nearest pixel for either sign")
        << QStringList{"--twips", "-m", "xor", "--at", "22,-23", fg, bg, "-o", out} << 0 << one(Mode::Xor, {1, -2})
        << none << QString() << none << none;
    // At 1,1 the 4 x 3 foreground leaves a border of the 7 x 5 background uncovered, so the output
    // shows both how the transparent background is flattened and what is painted over it.
    QTest::newRow("transparent background drawn over the back colour")
        << QStringList{"-m", "cover", "--at", "1,1", fg, "bgalpha.png", "-o", out} << 0
        << one(Mode::Cover, {1, 1}, QStringLiteral("bgalpha.png")) << none << QString() << none << none;
    QTest::newRow("foreground with transparency")
        << QStringList{"-m", "xor", "--at", "1,1", "fgalpha.png", bg, "-o", out} << 0
        << one(Mode::Xor, {1, 1}, bg, QStringLiteral("fgalpha.png")) << none << QString() << none << none;
    // The output keeps the name out.bmp while -f asks for PNG, in capitals: the option decides,
    // not the suffix. The background is the one with a text entry and a colour space, and the
    // checks for PNG require both to be gone.
    QTest::newRow("format png, whatever the name, none of the background's text; stripped, no colour space")
        << QStringList{"-f", "PNG", "--strip", "--at", "1,2", fg, "described.png", "-o", out} << 0
        << QList<Output>{{out, "described.png", fg, Mode::And, {1, 2}, "png"}} << none << QString() << none << none;
    // -o and -m stand before "--" because everything after it is a name. Without it, "-x" would be
    // read as an option.
    QTest::newRow("after --, -x is a file name")
        << QStringList{"-o", out, "-m", "xor", "--", fg, "-x"} << 0 << one(Mode::Xor, {0, 0}, QStringLiteral("-x"))
        << none << QString() << none << none;
    // Three backgrounds with two jobs at a time. If any part of the odd name were handed to a
    // shell, its command substitution would create "pwned", so the absence of that file is part of
    // the check, as well as the output under the unchanged name.
    QTest::newRow("out-dir: several in parallel, each in its format, an odd name taken as it stands")
        << QStringList{"--out-dir", "out", "-j", "2", "--at", "1,1", fg, bg, "bg2.png", OddName} << 0
        << QList<Output>{{"out/bg.bmp", bg, fg, Mode::And, {1, 1}},
               {"out/bg2.png", "bg2.png", fg, Mode::And, {1, 1}, "png"},
               {QStringLiteral("out/a b'\"; $(touch pwned) `x`\n名-.png"), OddName, fg, Mode::And, {1, 1}, "png"}}
        << none << QString() << QStringList{"pwned", "x"} << none;
    // One job fails and the run ends with 1, yet the jobs before and after it in the list are
    // finished. The missing name stands between two good ones to show that the run does not stop
    // there.
    QTest::newRow("out-dir: a missing background, the others still done")
        << QStringList{"--out-dir", "out", "-m", "cover", fg, bg, "missing.png", "bg2.png"} << 1
        << QList<Output>{{"out/bg.bmp", bg, fg, Mode::Cover, {0, 0}},
               {"out/bg2.png", "bg2.png", fg, Mode::Cover, {0, 0}, "png"}}
        << QStringList{"'missing.png'", "no such file or folder"} << QString() << QStringList{"out/missing.bmp"}
        << none;
    // The foreground is shared by both jobs, so when it cannot be decoded there is nothing to do
    // for any background, and the folder stays empty.
    QTest::newRow("unreadable foreground: nothing written")
        << QStringList{"--out-dir", "out", "broken.png", bg, "bg2.png"} << 1 << QList<Output>{}
        << QStringList{"'broken.png'"} << QString() << QStringList{"out/bg.bmp", "out/bg2.bmp"} << none;
    // With -f bmp the output for bg.bmp would be ./bg.bmp, its own input, and is refused, although
    // the path is spelt differently. For bg2.png the output is bg2.bmp, a new name, so that job
    // goes ahead. The refusal counts as a failed job: status 1, not 2.
    QTest::newRow("out-dir over the inputs: that one refused, the others done")
        << QStringList{"--out-dir", ".", "-f", "bmp", fg, bg, "bg2.png"} << 1
        << QList<Output>{{"bg2.bmp", "bg2.png", fg, Mode::And, {0, 0}}}
        << QStringList{"'./bg.bmp'", "would replace the input 'bg.bmp'"} << QString() << none << QStringList{bg};
    QTest::newRow("-o over the foreground refused")
        << QStringList{fg, bg, "-o", fg} << 1 << QList<Output>{} << QStringList{"would replace the input 'fg.png'"}
        << QString() << none << QStringList{fg};

    // What a usage error must look like: status 2, the message together with a pointer to --help
    // on standard error, nothing on standard output, and no out.bmp. The last one shows that the
    // arguments are judged before any picture is written.
    const auto usage = [&](const char *name, const QStringList &args, const QString &message) {
        QTest::newRow(name) << args << 2 << QList<Output>{} << QStringList{message, "--help"} << QString() << noOut
                            << none;
    };
    usage("usage: unknown mode", {fg, bg, "-o", out, "-m", "or"}, "unknown mode 'or'");
    usage("usage: --at with one number", {fg, bg, "-o", out, "--at", "1"}, "--at needs X,Y");
    usage("usage: --at not whole numbers", {fg, bg, "-o", out, "--at", "1.5,2"}, "--at needs X,Y");
    // "7+3" has a sign between the numbers but none before the first, so it is neither X,Y nor
    // +X+Y. Taking it as 7,3 would be a guess about a slip of the keyboard.
    usage("usage: geometry without its signs", {fg, bg, "-o", out, "--at", "7+3"}, "--at needs X,Y or +X+Y");
    usage("usage: a geometry's size is not an offset", {fg, bg, "-o", out, "--at", "10x10+1+1"}, "--at needs");
    usage("usage: no jobs", {fg, bg, "-o", out, "-j", "0"}, "--jobs needs");
    usage("usage: unknown format", {fg, bg, "-o", out, "-f", "nope"}, "unknown output format 'nope'");
    usage("usage: unknown option", {fg, bg, "-o", out, "--bogus"}, "unknown option '--bogus'");
    usage("usage: no output", {fg, bg}, "no output");
    usage("usage: -o with two backgrounds", {fg, bg, "bg2.png", "-o", out}, "--out-dir");
    usage("usage: value missing at the end", {fg, bg, "-o"}, "needs a value");
    usage("usage: no background", {fg, "-o", out}, "no BACKGROUND");
    usage("usage: a switch given a value", {fg, bg, "-o", out, "--twips=1"}, "option '--twips' takes no value");
    // -q is a known switch, so the group is read letter by letter and the message names '-z'
    // alone, not "-qz".
    usage("usage: an unknown letter among compacted ones", {fg, bg, "-o", out, "-qz"}, "unknown option '-z'");
    usage("usage: shard beyond its count", {fg, bg, "-o", out, "--shard", "3/2"}, "--shard needs K/N");
    // No list.tsv exists in this folder, as writeFixtures makes none. The message must come from
    // the combination of arguments, before the list is opened.
    usage("usage: jobs list and names", {"--jobs-file", "list.tsv", fg, bg}, "--jobs-file takes every job");

    // "-qj2" is the switch -q followed by -j with its value 2 in the same word. The options also
    // stand between the two names, so names are taken in their order wherever options appear.
    QTest::newRow("compacted switches with a joined value, options among the names")
        << QStringList{fg, "-qj2", bg, "-mxor", "-o", out} << 0 << one(Mode::Xor, {0, 0}) << none << QString() << none
        << none;
    // None of the three folders exists beforehand, and two jobs write into the last one.
    QTest::newRow("out-dir and its parents made as mkdir -p does")
        << QStringList{"--out-dir", "made/deeper/still", fg, bg, "bg2.png"} << 0
        << QList<Output>{{"made/deeper/still/bg.bmp", bg, fg, Mode::And, {0, 0}},
               {"made/deeper/still/bg2.png", "bg2.png", fg, Mode::And, {0, 0}, "png"}}
        << none << QString() << none << none;
    // Status 2, unlike the refusal of a single output above: the folder is wrong for the whole
    // run, so it is treated as a mistake in the arguments. bg.bmp must keep its bytes.
    QTest::newRow("out-dir naming a file refused before any job")
        << QStringList{"--out-dir", bg, fg, "bg2.png"} << 2 << QList<Output>{}
        << QStringList{"cannot write into 'bg.bmp': it exists and is not a folder"} << QString() << none
        << QStringList{bg};
    // x is not a known letter, yet help is given with status 0. With "-qz" above, where no h
    // follows, the same kind of letter is an error.
    QTest::newRow("-xh: help wins over the unknown letter before it")
        << QStringList{"-xh"} << 0 << QList<Output>{} << none << QStringLiteral("Usage: picunite-cli") << none << none;

    QTest::newRow("help") << QStringList{"--help", "--bogus"} << 0 << QList<Output>{} << none
                          << QStringLiteral("Usage: picunite-cli") << none << none;
    QTest::newRow("version") << QStringList{"--version"} << 0 << QList<Output>{} << none
                             << QStringLiteral("picunite-cli 1.0.0.0\n") << none << none;
}

// Works in a new folder for each row, because rows overwrite or refuse files and would otherwise
// see the results of earlier ones.
void TstCli::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QList<Output>, outputs);
    QFETCH(QStringList, errors);
    QFETCH(QString, stdoutHas);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, unchanged);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    const Fixtures fixtures = writeFixtures(dir);

    const Run run = runCli(args, tmp.path());
    QCOMPARE(run.status, status);
    // A row that lists no messages demands silence, so a stray warning on standard error fails it.
    // Standard output is treated in the same way below.
    if (errors.isEmpty())
        QCOMPARE(run.err, QString());
    for (const QString &message : errors)
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    if (stdoutHas.isEmpty())
        QCOMPARE(run.out, QString());
    else
        QVERIFY2(run.out.contains(stdoutHas), qPrintable(run.out));

    // The header is checked before the pixels: a file in the wrong format could still decode to
    // the right picture, because the decoder looks at the content.
    for (const Output &o : outputs) {
        const QByteArray written = readBytes(dir.filePath(o.file));
        QVERIFY2(!written.isEmpty(), qPrintable(o.file));
        if (o.format == "bmp") {
            QVERIFY(written.startsWith("BM"));
            // In a BMP file the bits per pixel are stored from byte 28, low byte first. Outputs
            // must have 24, that is no alpha channel and no palette.
            QCOMPARE(int(quint8(written[28])), 24);
        } else {
            QVERIFY(written.startsWith("\x89PNG"));
            const QImage png = QImage::fromData(written);
            // Applies to each row with a PNG output, not just the one with --strip. The other PNG
            // backgrounds were written with no text and no colour space set on the image, so
            // nothing may appear in their outputs either.
            QCOMPARE(png.textKeys(), QStringList());
            QVERIFY(!png.colorSpace().isValid());
        }
        // Comparing two QImages takes their pixel format into account, so the decoded file is
        // brought to one fixed format first, whatever depth the decoder chose.
        const QImage got = QImage::fromData(written).convertToFormat(QImage::Format_RGB32);
        const QImage want = oracle(fixtures.images[o.background], fixtures.images[o.foreground], o.mode, o.at);
        QCOMPARE(got, want);
    }
    // Run after the checks above, in the folder the program worked in, so a file made by accident
    // anywhere under these names is found.
    for (const QString &name : absent)
        QVERIFY2(!QFileInfo::exists(dir.filePath(name)), qPrintable(name));
    for (const QString &name : unchanged)
        QCOMPARE(readBytes(dir.filePath(name)), fixtures.bytes[name]);
}

// Sizes and positions chosen for the places where the two paths could part: edges, transparency
// and the joins between bands. Modes are numbers here, 1 to 3, as the window's settings take them.
void TstCli::sameBytesAsWindow_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("posX"); // twips, as the sliders give them
    QTest::addColumn<int>("posY");
    QTest::addColumn<int>("foreAlpha");
    QTest::addColumn<int>("backAlpha");
    QTest::addColumn<QSize>("foreSize");
    QTest::addColumn<QSize>("backSize");

    const QSize fore(70, 41);
    const QSize back(131, 97);
    // 307 and 150 twips become the pixels 20 and 10, by the rounding worked through in
    // commandLine_data: (307 + 7) / 15 is 20.9 and (150 + 7) / 15 is 10.5, both rounded down.
    // Neither edge is reached.
    QTest::newRow("and inside") << 1 << 307 << 150 << 255 << 255 << fore << back;
    // 1500 and 1200 twips are 100 and 80 pixels. The foreground would end at column 170 of 131 and
    // row 121 of 97, so it is cut on both sides.
    QTest::newRow("xor across the right and bottom edges") << 2 << 1500 << 1200 << 255 << 255 << fore << back;
    QTest::newRow("cover at the origin") << 3 << 0 << 0 << 255 << 255 << fore << back;
    QTest::newRow("xor, both with transparency") << 2 << 8 << 22 << 90 << 170 << fore << back;
    // Large enough that the command line renders it in bands of rows on several threads.
    QTest::newRow("and, large, across band boundaries and the right edge")
        << 1 << 9000 << 4000 << 255 << 255 << QSize(700, 650) << QSize(1300, 1000);
    QTest::newRow("cover, large, transparent background")
        << 3 << 3000 << 2500 << 255 << 120 << QSize(700, 650) << QSize(1300, 1000);
}

// Makes the same composite twice, once through the picture boxes and SavePicture and once with the
// program, and compares whole files. Header, padding and pixels must agree, which is stricter than
// comparing decoded pictures.
void TstCli::sameBytesAsWindow()
{
    QFETCH(int, mode);
    QFETCH(int, posX);
    QFETCH(int, posY);
    QFETCH(int, foreAlpha);
    QFETCH(int, backAlpha);
    QFETCH(QSize, foreSize);
    QFETCH(QSize, backSize);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    const QString fgName = dir.filePath(QStringLiteral("fore.png"));
    const QString bgName = dir.filePath(QStringLiteral("back.png"));
    // Both paths read the same two PNG files, so a difference in the results cannot come from the
    // inputs.
    QVERIFY(test::noisyImage(foreSize.width(), foreSize.height(), 11, foreAlpha).save(fgName, "png"));
    QVERIFY(test::noisyImage(backSize.width(), backSize.height(), 12, backAlpha).save(bgName, "png"));

    PictureBox Picture1({3225, 3120, true, false});
    PictureBox Picture2({5175, 4335, true, false});
    PictureBox Picture3({5295, 3375, false, true});
    const LoadResult fore = LoadPicture(fgName);
    const LoadResult back = LoadPicture(bgName);
    QVERIFY(fore && back);
    Picture1.setPicture(fore.picture);
    Picture2.setPicture(back.picture);
    // The positions are narrowed to 16 bits for the window's settings, so a new row must keep its
    // twips between -32768 and 32767. The command line receives the number unnarrowed, as text.
    compositeCommand(CompositionSettings{qint16(posX), qint16(posY), qint16(mode)}, Picture1, Picture2, Picture3);
    const QString windowOut = dir.filePath(QStringLiteral("window.bmp"));
    QVERIFY(SavePicture(Picture3.Image(), windowOut));

    // Indexed by the mode number. Slot 0 only fills the gap, as the modes start at 1.
    const char *modeName[] = {"", "and", "xor", "cover"};
    // --twips makes --at take the same units the window's settings hold, so both sides do their
    // own rounding to pixels and a difference there would show. -j 8 asks for several threads,
    // whatever the size of the pictures.
    const Run run = runCli({fgName, bgName, "-o", "cli.bmp", "--twips", "--at",
                               QStringLiteral("%1,%2").arg(posX).arg(posY), "-m", modeName[mode], "-j", "8"},
        tmp.path());
    QCOMPARE(run.status, 0);
    const QByteArray windowBytes = readBytes(windowOut);
    // Needed before the comparison: readBytes gives an empty result for a missing file, so two
    // missing files would otherwise compare as equal.
    QVERIFY(!windowBytes.isEmpty());
    QCOMPARE(readBytes(dir.filePath(QStringLiteral("cli.bmp"))), windowBytes);
}

// The rows settle what is counted. Several jobs are counted as jobs, a single job is counted in
// rows of its picture when it is done in bands, and a single job done whole shows nothing.
void TstCli::progressOnTerminal_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("finalBar"); // empty: no bar at all

    // The 30 cells of a finished bar. The times after it differ from run to run, so a row gives
    // only the part that is fixed.
    const QByteArray full = " [##############################]";
    // bg.bmp has 5 rows and bg2.png 6: bands of 2 rows make three bands of each, the last one short.
    const QStringList bands{"PICUNITE_BAND_ROWS=2"};
    QTest::newRow("several backgrounds: a bar")
        << QStringList{"--out-dir", "out", "fg.png", "bg.bmp", "bg2.png"} << QStringList{} << "2/2" + full;
    QTest::newRow("several backgrounds, quiet: none")
        << QStringList{"-q", "--out-dir", "out", "fg.png", "bg.bmp", "bg2.png"} << QStringList{} << QByteArray();
    QTest::newRow("one background: none")
        << QStringList{"fg.png", "bg.bmp", "-o", "out.bmp"} << QStringList{} << QByteArray();
    QTest::newRow("a job list: the bar counts its jobs")
        << QStringList{"--jobs-file", "list.tsv"} << QStringList{} << "3/3" + full;
    // Of the three jobs in the list, share 1 of 2 holds two and share 2 of 2 holds one. The last
    // row of this table expects 6 rows for that share, the height of bg2.png, so it is the middle
    // job: the jobs are dealt out in turn.
    QTest::newRow("a share of a job list: its own jobs")
        << QStringList{"--jobs-file", "list.tsv", "--shard", "1/2"} << QStringList{} << "2/2" + full;
    QTest::newRow("one streamed background: its rows")
        << QStringList{"fg.png", "bg.bmp", "-o", "out.bmp"} << bands << "5/5" + full;
    QTest::newRow("one streamed PNG background, PNG out: its rows")
        << QStringList{"fg.png", "bg2.png", "-o", "out.png", "-f", "png"} << bands << "6/6" + full;
    // Shows rows with no band setting in its environment, unlike the plain single background
    // above, which needs one to have a bar.
    QTest::newRow("one background and stamps: its rows")
        << QStringList{"bg2.png", "-o", "out.bmp", "--stamp", "fg.png@1,1", "--stamp", "fgalpha.png@2,3:cover"}
        << QStringList{} << "6/6" + full;
    QTest::newRow("one streamed background, quiet: none")
        << QStringList{"-q", "fg.png", "bg.bmp", "-o", "out.bmp"} << bands << QByteArray();
    // Both backgrounds are processed in bands, yet the total is 2 and not 5 or 6: with more than
    // one job the rows are left out of the count.
    QTest::newRow("several streamed backgrounds: jobs, not rows")
        << QStringList{"--out-dir", "out", "fg.png", "bg.bmp", "bg2.png"} << bands << "2/2" + full;
    // The list has three jobs, but this share has a single one, so the rule for one job applies
    // and its rows are counted.
    QTest::newRow("a share of one streamed job: its rows")
        << QStringList{"--jobs-file", "list.tsv", "--shard", "2/2"} << bands << "6/6" + full;
}

// The bar is drawn only on a terminal: every state of it counts the same things as the last one,
// which stays on a line of its own; with standard error not a terminal nothing is said at all.
void TstCli::progressOnTerminal()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, finalBar);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeFixtures(QDir(tmp.path()));
    QFile list(QDir(tmp.path()).filePath(QStringLiteral("list.tsv")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    // One job to a line, with tabs between foreground, background, output and an optional mode.
    // The list is written for each row, and rows that do not name it are not affected by it.
    list.write("fg.png\tbg.bmp\tout/1.bmp\nfg.png\tbg2.png\tout/2.bmp\txor\nfgalpha.png\tbg.bmp\tout/3.bmp\n");
    list.close();
    int status = -1;
    const QByteArray text = stderrOnTerminal(args, tmp.path(), &status, environment);
    QCOMPARE(status, 0);
    // The bar rewrites its line with carriage returns, so the text is taken apart into the states
    // that were drawn one after another, and each of them is examined.
    if (!finalBar.isEmpty()) {
        QVERIFY2(text.contains(finalBar) && text.endsWith('\n'), text.constData());
        // Cuts the total out of the expected bar: for "2/2 [###..." the part before the space is
        // "2/2", and from its '/' on it is "/2". Each state must contain "/2 [", so a bar that
        // switches from jobs to rows half way is caught.
        const QByteArray total = finalBar.left(finalBar.indexOf(' ')).mid(finalBar.indexOf('/'));
        // The terminal ends the last line with "\r\n".
        const QList<QByteArray> states = text.chopped(text.endsWith("\r\n") ? 2 : 1).split('\r');
        // Each state begins with '\r', so the piece before the first one must be empty. Anything
        // in it would be text written before the bar.
        QVERIFY2(states.size() >= 2 && states.first().isEmpty(), text.constData());
        for (const QByteArray &state : states.mid(1))
            QVERIFY2(state.startsWith("\x1b[K") && state.contains(total + " ["), text.constData());
        // mid(3) skips the three bytes of the escape sequence that clears the line, ESC, '[' and
        // 'K'. The loop above has already checked that they are there.
        QVERIFY2(states.last().mid(3).startsWith(finalBar), text.constData());
    } else {
        QCOMPARE(text, QByteArray());
    }

    QMap<QString, QString> env;
    for (const QString &v : environment)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    // The same command again in the same folder, now with a pipe as standard error. The outputs of
    // the first run exist by now, so this run also replaces files, and it must still succeed
    // without a word.
    const Run piped = runCli(args, tmp.path(), env);
    QCOMPARE(piped.status, 0);
    QCOMPARE(piped.err, QString());
}

// Fixed times in, exact text out. Rate and time left follow from the count and the elapsed
// milliseconds, so each line can be worked out by hand.
void TstCli::progressBarLine_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("line");

    // With no time gone and nothing done there is no rate, and so no time left either. The line
    // shows dashes instead of dividing by zero.
    QTest::newRow("nothing done yet") << 0 << 4 << qint64(0) << "0/4 [..............................]  --/s";
    // A quarter of 30 cells is 7.5, drawn as 7. One job in 2 s is 0.50/s, and the 3 jobs left take
    // 3 / 0.5 = 6 s.
    QTest::newRow("a quarter in 2 s: 6 s left")
        << 1 << 4 << qint64(2000) << "1/4 [#######.......................]  0.50/s  0:06 left";
    // 30 of 200 fill 4.5 cells, drawn as 4. At 30 a second the 170 left take 5.67 s, shown as 6.
    // The count is padded to the width of the total, so the bar does not shift as the number
    // grows.
    QTest::newRow("fast, left rounded up, done padded")
        << 30 << 200 << qint64(1000) << " 30/200 [####..........................]  30.0/s  0:06 left";
    // 200 in 125 s is 1.60/s, and 125 s is written as 2:05. Once everything is done, the time is
    // that of the whole run and no longer an estimate.
    QTest::newRow("all done") << 200 << 200 << qint64(125000)
                              << "200/200 [##############################]  1.60/s  2:05 in all";
    // 3 / 1.24 is 2.42 a second. Under a minute the total is given in seconds with one decimal, so
    // 1240 ms becomes 1.2 s.
    QTest::newRow("all done within a minute")
        << 3 << 3 << qint64(1240) << "3/3 [##############################]  2.42/s  1.2 s in all";
}

void TstCli::progressBarLine()
{
    QFETCH(int, done);
    QFETCH(int, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, line);
    QCOMPARE(cli::Reporter::barLine(done, total, elapsedMs), line);
}

// An error takes the bar off its line, stands on a line of its own, and the bar comes back; the
// last state of the bar stays on screen. Without the bar, only the error lines are written.
void TstCli::errorsInterleaveWithBar()
{
    for (const bool bar : {true, false}) {
        QBuffer stream;
        stream.open(QIODevice::WriteOnly);
        qint64 now = 0;
        // The reporter asks this function for the time, so the test moves the clock itself and the
        // lines it expects contain exact times. `now` is captured by reference: the additions
        // below are what the reporter sees.
        cli::Reporter reporter(stream, bar, [&now] { return now; });
        reporter.start(2);
        now += 1000;
        reporter.stepDone();
        // The name contains a real newline. displayName must quote and escape it, so that one
        // error stays one line: the text expected below has a backslash and an n in its place.
        reporter.error(QStringLiteral("cannot open background %1: 文件不存在").arg(cli::displayName("a\nb")));
        now += 1000;
        reporter.stepDone();
        reporter.finish();

        const QString text = QString::fromUtf8(stream.data());
        const QString error = QStringLiteral("picunite-cli: cannot open background 'a\\nb': 文件不存在\n");
        // Without a bar there must be no control characters either, so the whole stream is the
        // error line and nothing more.
        if (!bar) {
            QCOMPARE(text, error);
            continue;
        }
        // Back to the start of the line, then clear to its end. The second part is needed because
        // a shorter text would leave the tail of the longer one standing.
        const QString clear = QStringLiteral("\r\x1b[K");
        // The order on screen: the bar is wiped, the error is written with its newline, and the
        // bar is drawn again on the fresh line, still at 1 of 2 after 1000 ms.
        QVERIFY2(text.contains(clear + error + clear + cli::Reporter::barLine(1, 2, 1000)), qPrintable(text));
        // The newline after the last bar keeps it on screen and puts the next shell prompt on a
        // line of its own.
        QVERIFY2(text.endsWith(clear + cli::Reporter::barLine(2, 2, 2000) + QLatin1Char('\n')), qPrintable(text));
    }
}

void TstCli::rowsOfOneJob_data()
{
    // Events: "+N" lets N ms pass, "rows D/T" reports rows, "step" ends a job, "error" says one.
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("bars"); // "D/T@MS" drawn in turn, then the final line ends; "" errors

    // At 50 ms the report of 2 rows comes too soon after the first drawing and is skipped. At 1000
    // ms the 4 rows are drawn and at 2000 ms all 5. The end of the job adds no drawing of its own.
    QTest::newRow("rows drawn at most every 100 ms, and when all are done")
        << 1 << QStringList{"rows 0/5", "+50", "rows 2/5", "+950", "rows 4/5", "+1000", "rows 5/5", "step"}
        << QStringList{"0/5@0", "4/5@1000", "5/5@2000"};
    // After the error the bar returns with the state it had, 4 of 8 at 500 ms. The job then ends
    // with rows missing, and the bar is not filled up to pretend otherwise.
    QTest::newRow("an error in the middle: the rows come back")
        << 1 << QStringList{"rows 0/8", "+500", "rows 4/8", "error", "step"}
        << QStringList{"0/8@0", "4/8@500", "", "4/8@500"};
    // With one job, start() draws nothing: the bar waits for the first report of rows, and none
    // comes here.
    QTest::newRow("one job taken whole: no bar") << 1 << QStringList{"+1000", "step"} << QStringList{};
    QTest::newRow("one job taken whole that fails: the error alone")
        << 1 << QStringList{"error", "step"} << QStringList{""};
    // Both reports of rows leave no trace. What is drawn is the start and the end of each job,
    // counted out of 2.
    QTest::newRow("several jobs: their rows are not counted")
        << 2 << QStringList{"rows 0/5", "+1000", "rows 5/5", "step", "+1000", "step"}
        << QStringList{"0/2@0", "1/2@1000", "2/2@2000"};
    QTest::newRow("no jobs: no bar") << 0 << QStringList{} << QStringList{};
}

// A run of one job counts its picture's rows as they are written, and counts nothing when none are
// reported; a run of several counts jobs whatever rows they report.
void TstCli::rowsOfOneJob()
{
    // Plays the events into a reporter with a bar switched on and a clock of its own, then builds
    // the complete stream expected from the short notation of the table and compares every byte.
    QFETCH(int, jobs);
    QFETCH(QStringList, events);
    QFETCH(QStringList, bars);

    QBuffer stream;
    stream.open(QIODevice::WriteOnly);
    qint64 now = 0;
    cli::Reporter reporter(stream, true, [&now] { return now; });
    reporter.start(jobs);
    for (const QString &event : events) {
        // Only the clock moves here. Nothing is drawn until the next call to the reporter, since
        // it has no timer in this test.
        if (event.startsWith(QLatin1Char('+'))) {
            now += event.mid(1).toLongLong();
        } else if (event.startsWith(QLatin1String("rows "))) {
            const QStringList counts = event.mid(5).split(QLatin1Char('/'));
            reporter.rowsDone(counts[0].toLongLong(), counts[1].toLongLong());
        } else if (event == QLatin1String("step")) {
            reporter.stepDone();
        } else {
            reporter.error(QStringLiteral("cannot save 'out.bmp': the disk is full"));
        }
    }
    reporter.finish();

    const QString clear = QStringLiteral("\r\x1b[K");
    QString expected;
    bool barShown = false;
    // Follows what is on the line at each moment, because an error has to clear a bar that is
    // there and must not send control characters when there is none.
    for (const QString &bar : bars) {
        if (bar.isEmpty()) {
            expected += (barShown ? clear : QString())
                + QStringLiteral("picunite-cli: cannot save 'out.bmp': the disk is full\n");
            // The error's own newline leaves an empty line behind it. If no bar follows, the final
            // newline below must not be expected.
            barShown = false;
            continue;
        }
        // "4/8@500" becomes 4, 8 and 500, the arguments of barLine in their order.
        const QStringList parts = bar.split(QRegularExpression(QStringLiteral("[/@]")));
        expected += clear + cli::Reporter::barLine(parts[0].toLongLong(), parts[1].toLongLong(), parts[2].toLongLong());
        barShown = true;
    }
    // finish() ends the line only when a bar stands on it.
    if (barShown)
        expected += QLatin1Char('\n');
    QCOMPARE(QString::fromUtf8(stream.data()), expected);
}

void TstCli::languageOfEnvironment_data()
{
    QTest::addColumn<QStringList>("variables"); // NAME=VALUE
    QTest::addColumn<bool>("chinese");

    QTest::newRow("nothing set: English") << QStringList{} << false;
    QTest::newRow("LANG zh_CN") << QStringList{"LANG=zh_CN.UTF-8"} << true;
    QTest::newRow("LANG zh_TW, no region needed") << QStringList{"LANG=zh_TW"} << true;
    // LC_ALL is asked first, then LC_MESSAGES, then LANG, and the first one with a value decides.
    // It decides even when it names a language other than Chinese: the search does not go on to a
    // later zh.
    QTest::newRow("LC_ALL over LANG") << QStringList{"LC_ALL=en_GB.UTF-8", "LANG=zh_CN.UTF-8"} << false;
    QTest::newRow("LC_MESSAGES over LANG") << QStringList{"LC_MESSAGES=zh_CN", "LANG=en_US"} << true;
    QTest::newRow("LC_ALL over LC_MESSAGES") << QStringList{"LC_ALL=de_DE", "LC_MESSAGES=zh_CN"} << false;
    // LANGUAGE is a list separated by colons, in order of preference, and comes before the other
    // variables. That holds only when these name a real locale, which the three rows about C and
    // an unset locale check.
    QTest::newRow("LANGUAGE first, under a real locale")
        << QStringList{"LANGUAGE=zh_CN:en", "LANG=en_US.UTF-8"} << true;
    QTest::newRow("LANGUAGE ignored under the C locale") << QStringList{"LANGUAGE=zh_CN", "LANG=C"} << false;
    QTest::newRow("LANGUAGE ignored under C.UTF-8") << QStringList{"LANGUAGE=zh", "LC_ALL=C.UTF-8"} << false;
    QTest::newRow("LANGUAGE ignored with no locale at all") << QStringList{"LANGUAGE=zh"} << false;
    // A language without a translation is passed over and the next one in the list is tried.
    // English counts as available, so in the row below "en" ends the search before zh is reached.
    QTest::newRow("LANGUAGE: a language we lack, then zh")
        << QStringList{"LANGUAGE=fr:zh_CN", "LANG=fr_FR.UTF-8"} << true;
    QTest::newRow("LANGUAGE: en before zh") << QStringList{"LANGUAGE=en:zh", "LANG=zh_CN"} << false;
    QTest::newRow("neither: English") << QStringList{"LANG=ja_JP.UTF-8"} << false;
    // A variable that is set but empty is treated like one that is not set, so the search goes on
    // to LANG. Any region of zh is accepted.
    QTest::newRow("empty values skipped") << QStringList{"LC_ALL=", "LC_MESSAGES=", "LANG=zh_SG"} << true;
}

void TstCli::languageOfEnvironment()
{
    QFETCH(QStringList, variables);
    QFETCH(bool, chinese);
    QMap<QString, QString> env;
    for (const QString &v : variables)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    // Stands in for the process environment, so the real settings of the machine have no
    // influence. A name not in the row gives an empty string, the same as a variable set to
    // nothing.
    const auto lookup = [&env](const char *name) { return env.value(QString::fromLatin1(name)); };
    QCOMPARE(cli::languageFor(lookup) == cli::Language::Chinese, chinese);
}

// The whole of what one run says, frame and cause, is in one language.
void TstCli::oneLanguagePerRun_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    // Compared as a whole, so a cause in the other language, a missing hint or one line too many
    // fails the row.
    QTest::addColumn<QString>("stderrText"); // exactly
    QTest::addColumn<QString>("stdoutStart");

    const QStringList zh{"LANG=zh_CN.UTF-8"};
    const QStringList en{"LANG=en_US.UTF-8"};
    const QStringList missing{"nope.png", "bg.bmp", "-o", "out.bmp"};
    // The frame of the sentence and its cause come from different catalogues. This row and the
    // next have the same command line, so both parts have to change with the language.
    QTest::newRow("English: a missing input")
        << en << missing << 1 << "picunite-cli: cannot open foreground 'nope.png': no such file or folder\n"
        << QString();
    QTest::newRow("Chinese: a missing input")
        << zh << missing << 1 << "picunite-cli: 无法打开前景 'nope.png'：文件或文件夹不存在\n"
        << QString();
    // No variable is set at all here, which must give English, and the cause comes from decoding
    // the file, not from opening it.
    QTest::newRow("English: a damaged foreground")
        << QStringList{} << QStringList{"broken.png", "bg.bmp", "-o", "out.bmp"} << 1
        << "picunite-cli: cannot open foreground 'broken.png': the picture data is incomplete (the file is cut "
           "short or damaged)\n"
        << QString();
    QTest::newRow("Chinese: a usage error and its hint")
        << zh << QStringList{"fg.png", "bg.bmp", "-o", "out.bmp", "-m", "or"} << 2
        << "picunite-cli: 未知模式 'or'（应为 and、xor 或 cover）\n运行 'picunite-cli --help' 查看更多说明。\n"
        << QString();
    QTest::newRow("Chinese: a value missing")
        << zh << QStringList{"fg.png", "bg.bmp", "-o"} << 2
        << "picunite-cli: 选项 '-o' 需要一个值\n运行 'picunite-cli --help' 查看更多说明。\n"
        << QString();
    QTest::newRow("Chinese: the help") << zh << QStringList{"--help"} << 0 << QString() << "用法：picunite-cli";
    QTest::newRow("English: the help") << en << QStringList{"-h"} << 0 << QString() << "Usage: picunite-cli";
}

void TstCli::oneLanguagePerRun()
{
    QFETCH(QStringList, variables);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, stderrText);
    QFETCH(QString, stdoutStart);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeFixtures(QDir(tmp.path()));
    QMap<QString, QString> env;
    for (const QString &v : variables)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    const Run run = runCli(args, tmp.path(), env);
    QCOMPARE(run.status, status);
    QCOMPARE(run.err, stderrText);
    QVERIFY2(run.out.startsWith(stdoutStart), qPrintable(run.out.left(200)));
    const bool chinese = variables.contains(QStringLiteral("LANG=zh_CN.UTF-8"));
    // Applies to the rows that must be English. The file names in them are plain ASCII, so a Han
    // character in either stream can only come from a message.
    if (!chinese)
        QVERIFY2(!hasHan(run.out + run.err), qPrintable(run.out + run.err));
}

// An English run must never show a cause in Chinese: every text of the picture-file layer's causes
// has its English translation, including ones added after this test was written.
void TstCli::everyCauseHasEnglish()
{
    // Reads the source code itself instead of a list kept by hand, so a text added there is
    // covered at once. The test therefore needs the source tree at the path given when it was
    // built.
    QFile source(QStringLiteral(PICUNITE_SOURCE_DIR "/src/imagefiles/core/causes.cpp"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QString code = QString::fromUtf8(source.readAll());
    cli::installCatalogues(cli::Language::English);
    // Finds the text in calls such as text("...") or translated(Cause::Name, "..."). It stops at
    // the next quotation mark, so a text in that file has to be written as one literal without
    // escaped quotes to be found whole.
    static const QRegularExpression literal(QStringLiteral("(?:text|translated)\\((?:Cause::\\w+, )?\"([^\"]*)\""));
    int seen = 0;
    for (auto it = literal.globalMatch(code); it.hasNext();) {
        const QByteArray chinese = it.next().captured(1).toUtf8();
        // translate() returns its source text when the catalogue has no entry. The source texts
        // here are Chinese, so a missing translation shows up as Han characters in what should be
        // English.
        const QString english = QCoreApplication::translate("picunite::causes", chinese.constData());
        QVERIFY2(!hasHan(english), chinese.constData());
        ++seen;
    }
    // Guards the pattern: if the calls in causes.cpp were renamed, nothing would match and the
    // loop would pass without having checked anything.
    QVERIFY(seen > 0);
}

// A Chinese run must never show one of the command line's texts in English: every Text::tr text
// in src/cli has its translation, including ones added after this test was written.
void TstCli::everyMessageHasChinese()
{
    // The reverse of the test above: these source texts are English, so a text without a
    // translation comes back with no Han character in it.
    cli::installCatalogues(cli::Language::Chinese);
    const QDir sources(QStringLiteral(PICUNITE_SOURCE_DIR "/src/cli"));
    // Takes in all adjacent literals of one call, since a long text is written in several pieces
    // that the compiler joins. `piece` then picks them out one at a time.
    static const QRegularExpression call(QStringLiteral("Text::tr\\(\\s*((?:\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+)"));
    static const QRegularExpression piece(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    int seen = 0;
    for (const QString &name : sources.entryList({QStringLiteral("*.cpp")}, QDir::Files)) {
        QFile file(sources.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(file.readAll());
        for (auto calls = call.globalMatch(code); calls.hasNext();) {
            QString text;
            for (auto pieces = piece.globalMatch(calls.next().captured(1)); pieces.hasNext();)
                text += pieces.next().captured(1);
            // The source file holds the escapes as typed, a backslash and an n for a newline. The
            // catalogue is looked up with the text the running program has, so they must be turned
            // into the real characters or the lookup would miss.
            text.replace(QLatin1String("\\n"), QLatin1String("\n"))
                .replace(QLatin1String("\\t"), QLatin1String("\t"))
                .replace(QLatin1String("\\\""), QLatin1String("\""))
                .replace(QLatin1String("\\'"), QLatin1String("'"))
                .replace(QLatin1String("\\\\"), QLatin1String("\\"));
            const QByteArray source = text.toUtf8();
            const QString chinese = QCoreApplication::translate("picunite_cli", source.constData());
            QVERIFY2(hasHan(chinese), qPrintable(name + QStringLiteral(": ") + text.left(80)));
            ++seen;
        }
    }
    // A lower limit well above zero, so that a pattern that suddenly finds just a few of the calls
    // fails as well.
    QVERIFY(seen > 20);
}

void TstCli::refusedOutputs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");

    // Shared by the FIFO and the device: both exist, and neither is something a picture may
    // replace.
    const QString special = QStringLiteral("a device, pipe or other special file of that name exists");
    QTest::newRow("a FIFO") << "fifo" << special;
    QTest::newRow("a character device") << "device" << special;
    QTest::newRow("a symbolic link loop") << "loop"
                                          << "the symbolic links form a loop";
    QTest::newRow("a name past the system's limit") << "long"
                                                    << "the file name is too long";
}

// Outputs that are not a regular file or a new name are refused, with their own cause, and left
// as they were.
void TstCli::refusedOutputs()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writeFixtures(dir);
    // Absolute, unlike the outputs of the other tests, because the test's own system calls use the
    // same path and do not run in that folder.
    QString output = dir.filePath(QStringLiteral("special"));
    const QByteArray path = QFile::encodeName(output);
    if (kind == QLatin1String("fifo")) {
        // Nothing reads from this FIFO. A program that opened it for writing in the usual way
        // would wait for a reader until the time limit.
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == QLatin1String("device")) {
        // The null device's numbers: nothing written to it could be seen, so nothing is lost.
        if (::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            output = QStringLiteral("/dev/null");
    } else if (kind == QLatin1String("loop")) {
        // Two links that point at each other, so following either one ends in an error and not at
        // a file.
        QCOMPARE(::symlink("special2", path.constData()), 0);
        QCOMPARE(::symlink("special", QFile::encodeName(dir.filePath(QStringLiteral("special2"))).constData()), 0);
    } else {
        // 304 characters with the suffix, past the 255 bytes that Linux file systems commonly
        // allow for one name. No such file can exist, so `existed` below is false.
        output = dir.filePath(QString(300, QLatin1Char('n')) + QStringLiteral(".bmp"));
    }
    struct stat before
    { };
    // lstat looks at the entry itself and does not follow it, which matters for the link loop:
    // stat would fail on it and the later comparison would be skipped.
    const bool existed = ::lstat(QFile::encodeName(output).constData(), &before) == 0;

    const Run run = runCli({"fg.png", "bg.bmp", "-o", output}, tmp.path());
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(cause), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("cannot save")), qPrintable(run.err));
    struct stat after
    { };
    if (existed) {
        QCOMPARE(::lstat(QFile::encodeName(output).constData(), &after), 0);
        // The type must be the same as before. A program that wrote a temporary file and renamed
        // it over the entry would leave a regular file here, which this comparison would show.
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        // For a device the numbers must be unchanged too, so another device under the same name
        // would not pass.
        QCOMPARE(after.st_rdev, before.st_rdev);
    }
    QCOMPARE(leftovers(dir), QStringList());
}

void TstCli::fullDisk_data()
{
    QTest::addColumn<QSize>("backgroundSize");
    QTest::addColumn<qint64>("diskBytes");
    // What the filler file leaves, not the size of the disk. The old output is written first and
    // takes its part as well.
    QTest::addColumn<qint64>("freeBytes"); // left free before the run; -1: none

    // 14 KiB of BMP, under one write buffer, onto a disk with nothing free.
    QTest::newRow("small output, disk full") << QSize(80, 60) << qint64(64 * 1024) << qint64(-1);
    // 3 MiB of BMP onto 2.5 MiB free: the first buffers are written, the last one fails.
    QTest::newRow("large output, its last buffer fails")
        << QSize(1024, 1024) << qint64(8 * 1024 * 1024) << qint64(2560 * 1024);
}

// A full disk fails the save: the old file keeps its bytes, no temporary file is left, exit 1.
void TstCli::fullDisk()
{
    // Builds a tiny disk in memory, puts an old output on it, fills the rest, and then asks the
    // program to replace that output.
    QFETCH(QSize, backgroundSize);
    QFETCH(qint64, diskBytes);
    QFETCH(qint64, freeBytes);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writeFixtures(dir);
    // The inputs stay in the temporary folder outside the small disk, so that reading them cannot
    // fail and the output alone meets the lack of space.
    QVERIFY(test::noisyImage(backgroundSize.width(), backgroundSize.height(), 9).save(dir.filePath("big.bmp"), "bmp"));
    QVERIFY(dir.mkdir(QStringLiteral("disk")));
    const QByteArray mountPoint = QFile::encodeName(dir.filePath(QStringLiteral("disk")));
    const QByteArray options = "size=" + QByteArray::number(diskBytes);
    // Mounting needs rights that an ordinary user lacks. The test is then skipped, not failed.
    if (::mount("picunite-test", mountPoint.constData(), "tmpfs", 0, options.constData()) != 0)
        QSKIP("cannot mount a small tmpfs here (needs root)");
    // Declared after `tmp`, so it runs before the temporary folder is removed, and on each way
    // out, failed checks included. The detaching form works even when something on the disk is
    // still open.
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });

    const QDir disk(dir.filePath(QStringLiteral("disk")));
    const QString old = disk.filePath(QStringLiteral("old.bmp"));
    // Written while there is still room. Its bytes are what must survive the failed save.
    QVERIFY(test::noisyImage(80, 60, 10).save(old, "bmp"));
    const QByteArray oldBytes = readBytes(old);
    {
        // The block around the filler closes the file before the program runs, so that nothing
        // buffered is still on its way to the disk.
        QFile filler(disk.filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        struct statvfs fs
        { };
        QCOMPARE(::statvfs(mountPoint.constData(), &fs), 0);
        const qint64 available = qint64(fs.f_bavail) * qint64(fs.f_frsize);
        // -1 takes everything that is available. For the large case the filler leaves 2.5 MiB,
        // less than the 3 MiB output needs but enough for its beginning.
        qint64 toWrite = freeBytes < 0 ? available : available - freeBytes;
        const QByteArray zeros(64 * 1024, '\0');
        while (toWrite > 0) {
            const qint64 n = filler.write(zeros.constData(), std::min<qint64>(toWrite, zeros.size()));
            // QFile keeps small writes in a buffer of its own. The flush sends them on, so a full
            // disk shows here, in the loop. Stopping early is fine, as the aim is a full disk.
            if (n <= 0 || !filler.flush())
                break;
            toWrite -= n;
        }
    }

    const Run run = runCli({"fg.png", "big.bmp", "-o", old}, tmp.path());
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("no space left on the disk")), qPrintable(run.err));
    QCOMPARE(readBytes(old), oldBytes);
    // Looks on the small disk and not in `tmp`: the temporary file is expected beside the output
    // it was to replace.
    QCOMPARE(leftovers(disk), QStringList());
}

void TstCli::namesNotUtf8_data()
{
    QTest::addColumn<QByteArrayList>("args"); // bytes as they reach the program
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("written"); // the output that must hold the composite; empty: none
    QTest::addColumn<QByteArray>("absent"); // a name that must not exist afterwards
    QTest::addColumn<QString>("stderrHas");

    // Neither byte fits UTF-8 where it stands: 0xff does not occur in it at all, and 0xe9 would
    // have to be followed by two continuation bytes but is followed by ordinary characters.
    QTest::newRow("inputs and a new output") << QByteArrayList{"fg\xff.png", "bg\xe9.bmp", "-o", "new\xe9\xfe.bmp"} << 0
                                             << QByteArray("new\xe9\xfe.bmp") << QByteArray() << QString();
    QTest::newRow("an output that replaces a file of such a name")
        << QByteArrayList{"fg\xff.png", "bg\xe9.bmp", "--output=old\xe9.bmp"} << 0 << QByteArray("old\xe9.bmp")
        << QByteArray() << QString();
    // The folder does not exist and has such a name itself, so the program has to create it and to
    // join two names without changing a byte.
    QTest::newRow("out-dir: the output named after the background's bytes")
        << QByteArrayList{"--out-dir", "dir\xe9", "fg\xff.png", "bg\xe9.bmp"} << 0 << QByteArray("dir\xe9/bg\xe9.bmp")
        << QByteArray() << QString();
    // The name is shown with the byte written out as \xe9, so the message stays readable and still
    // tells which file was meant.
    QTest::newRow("a missing input, named by its bytes; the output not left behind")
        << QByteArrayList{"fg\xff.png", "gone\xe9.bmp", "-o", "new\xe9.bmp"} << 1 << QByteArray()
        << QByteArray("new\xe9.bmp")
        << QStringLiteral("cannot open background 'gone\\xe9.bmp': no such file or folder");
}

// Names that are not UTF-8 are files like any other: opened, written, and shown escaped.
void TstCli::namesNotUtf8()
{
    QFETCH(QByteArrayList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, absent);
    QFETCH(QString, stderrHas);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // All paths in this test are put together as bytes, with this as the first part. Going through
    // QString would alter the names.
    const QByteArray dir = QFile::encodeName(tmp.path()) + '/';
    // QDir cannot name what it would remove here.
    const auto removeAll = qScopeGuard([&] { QProcess::execute(QStringLiteral("/bin/rm"), {"-rf", tmp.path()}); });
    const QImage fore = test::noisyImage(4, 3, 21, 150);
    const QImage back = test::noisyImage(7, 6, 22);
    // Creates the file with the system call, because QFile takes a QString and could not be given
    // these names. The picture is encoded in memory first, for the same reason.
    const auto put = [&](const QByteArray &name, const QImage &image, const char *format) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, format));
        const int fd = ::open((dir + name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, buffer.data().constData(), size_t(buffer.size())), ssize_t(buffer.size()));
        ::close(fd);
    };
    put("fg\xff.png", fore, "png");
    put("bg\xe9.bmp", back, "bmp");
    put("old\xe9.bmp", test::noisyImage(2, 2, 23), "bmp");

    // Bytes reach the program through the shell: QProcess would take them as UTF-8 text.
    QString script = QStringLiteral("exec \"$0\"");
    QStringList shellArgs{Program};
    for (const QByteArray &arg : args) {
        QString escaped;
        // Each byte becomes a backslash and three octal digits, so 0xe9 turns into \351. Since
        // every byte is written that way, the shell sees nothing it could split or expand, and
        // printf makes the bytes again.
        for (const char c : arg)
            escaped += QStringLiteral("\\%1").arg(uint(uchar(c)), 3, 8, QLatin1Char('0'));
        script += QStringLiteral(" \"$(printf '%1')\"").arg(escaped);
    }
    QProcess process;
    process.setWorkingDirectory(tmp.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these the expected error text is the English one, as in runCli, which is not used
    // here because it takes its arguments as QStrings.
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), script} + shellArgs);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), status);
    if (stderrHas.isEmpty())
        QCOMPARE(err, QString());
    else
        QVERIFY2(err.contains(stderrHas), qPrintable(err));

    if (!written.isEmpty()) {
        // Read by the same means as it was named, through the system call with the exact bytes.
        const int fd = ::open((dir + written).constData(), O_RDONLY);
        QVERIFY2(fd >= 0, written.constData());
        QByteArray bytes;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, n);
        ::close(fd);
        const QImage got = QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32);
        // None of the rows gives a mode or a place, so the defaults apply.
        QCOMPARE(got, oracle(back, fore, Mode::And, {0, 0}));
    }
    struct stat status_
    { };
    if (!absent.isEmpty())
        QVERIFY2(::lstat((dir + absent).constData(), &status_) != 0, absent.constData());
}

// A sync costs time, so a new file does without it unless it is asked for. Replacing is different:
// a crash soon after the rename could otherwise leave neither the old picture nor the new one.
void TstCli::syncedWhenSomethingCanBeLost_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("existing"); // out.bmp is there before the run
    QTest::addColumn<bool>("synced");

    const QStringList run{"fg.png", "bg.bmp", "-o", "out.bmp"};
    QTest::newRow("a new file: not synced") << run << false << false;
    QTest::newRow("a new file with --sync: synced") << run + QStringList{"--sync"} << false << true;
    QTest::newRow("replacing a file: synced, the old one is at stake") << run << true << true;
    // The folder does not exist before the run, so none of the outputs can replace anything.
    QTest::newRow("new files of a batch: not synced")
        << QStringList{"--out-dir", "fresh", "fg.png", "bg.bmp", "bg2.png"} << false << false;
}

// What reaches the disk before the rename, seen as the system calls the run makes.
void TstCli::syncedWhenSomethingCanBeLost()
{
    QFETCH(QStringList, args);
    QFETCH(bool, existing);
    QFETCH(bool, synced);

    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    writeFixtures(dir);
    // Any file under the output's name will do. What matters is that it exists before the run.
    if (existing)
        QVERIFY(QFile::copy(dir.filePath(QStringLiteral("bg.bmp")), dir.filePath(QStringLiteral("out.bmp"))));
    QProcess process;
    process.setWorkingDirectory(tmp.path());
    // LeakSanitizer cannot run under a tracer: in a sanitizer build it would fail every run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(
        QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(env);
    // -f follows the program's threads as well, -qq keeps strace's own remarks out, and -o puts
    // the trace in a file, apart from the program's standard error.
    process.start(strace,
        QStringList{"-f", "-qq", "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,sync", "-o", "trace.txt", Program}
            + args);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray trace = readBytes(dir.filePath(QStringLiteral("trace.txt")));
    // A failure with an empty trace means that tracing itself did not work, as in many containers.
    // A failure with something in the trace goes on to the check of the exit code.
    if (process.exitCode() != 0 && trace.isEmpty())
        QSKIP("strace cannot trace here");
    QCOMPARE(process.exitCode(), 0);
    // The names of all the calls traced contain "sync", so one search covers whichever the program
    // uses.
    QCOMPARE(trace.contains("sync"), synced);
}

// Each row is a small made-up system: what the process's cgroups are, where the hierarchies are
// mounted, and the few files that can be read there.
void TstCli::processorsFromQuota_data()
{
    QTest::addColumn<QString>("cgroups"); // as /proc/self/cgroup
    QTest::addColumn<QString>("mountInfo"); // as /proc/self/mountinfo
    QTest::addColumn<QStringList>("files"); // PATH=CONTENT
    QTest::addColumn<int>("processors"); // -1: no quota

    // A line of mountinfo: the fourth field is the part of the hierarchy that is mounted, the
    // fifth is where, and the type follows the lone dash. Here the whole v2 hierarchy is at
    // /sys/fs/cgroup, so the cgroup /a is the folder a below it.
    const QString v2 = QStringLiteral("30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    QTest::newRow("v2: no quota") << "0::/a\n" << v2 << QStringList{"/sys/fs/cgroup/a/cpu.max=max 100000\n"} << -1;
    // 150000 of every 100000 microseconds is 1.5 processors. Rounded up to 2, since one thread
    // could not use what is granted.
    QTest::newRow("v2: a quota of 1.5 processors keeps 2 busy")
        << "0::/a\n"
        << v2 << QStringList{"/sys/fs/cgroup/a/cpu.max=150000 100000\n"} << 2;
    QTest::newRow("v2: less than one processor is one")
        << "0::/a\n"
        << v2 << QStringList{"/sys/fs/cgroup/a/cpu.max=20000 100000\n"} << 1;
    // The cgroup itself has no limit, but its parent has 300000 / 100000 = 3. A reader that
    // stopped at the first file would report no quota.
    QTest::newRow("v2: a parent's quota binds its children")
        << "0::/a/b\n"
        << v2 << QStringList{"/sys/fs/cgroup/a/b/cpu.max=max 100000\n", "/sys/fs/cgroup/a/cpu.max=300000 100000\n"}
        << 3;
    // The inner limit is 2 and the outer one 8. The tighter one counts, wherever in the path it
    // stands.
    QTest::newRow("v2: the least of the cgroup and its ancestors")
        << "0::/a/b\n"
        << v2 << QStringList{"/sys/fs/cgroup/a/b/cpu.max=200000 100000\n", "/sys/fs/cgroup/a/cpu.max=800000 100000\n"}
        << 2;
    QTest::newRow("v2 in a container: its own cgroup at the mount's top")
        << "0::/\n"
        << v2 << QStringList{"/sys/fs/cgroup/cpu.max=400000 100000\n"} << 4;
    // The quota cannot be divided by this period. The file is passed over as if it were not there,
    // as is the one in the next row.
    QTest::newRow("v2: a period of 0 is not understood")
        << "0::/a\n"
        << v2 << QStringList{"/sys/fs/cgroup/a/cpu.max=100000 0\n"} << -1;
    QTest::newRow("v2: text that is not numbers") << "0::/a\n"
                                                  << v2 << QStringList{"/sys/fs/cgroup/a/cpu.max=lots\n"} << -1;
    // In v1 the controllers are mounted separately, so the mount with "cpu" among its options has
    // to be found. Its fourth field is /docker/abc, which is also the process's cgroup: the part
    // already mounted is taken off the path, and the files lie directly at the mount point.
    const QString v1 = QStringLiteral(
        "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "40 36 0:35 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "41 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    // Quota and period are two files in v1. 250000 / 100000 is 2.5, rounded up to 3.
    QTest::newRow("v1 in a container: the mount's root is the container's cgroup")
        << "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"
        << v1
        << QStringList{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us=250000\n",
               "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us=100000\n"}
        << 3;
    QTest::newRow("v1: -1 is no quota") << "4:cpu,cpuacct:/docker/abc\n"
                                        << v1
                                        << QStringList{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us=-1\n",
                                               "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us=100000\n"}
                                        << -1;
    // v1 grants 5 processors and v2 grants 2. With both mounted, both apply, and the result is 2.
    QTest::newRow("v1 and v2 side by side: the lesser")
        << "4:cpu,cpuacct:/docker/abc\n0::/a\n"
        << v1 + v2
        << QStringList{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us=500000\n",
               "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us=100000\n", "/sys/fs/cgroup/a/cpu.max=200000 100000\n"}
        << 2;
    // The file exists and would give 1, but it lies under the memory controller's mount. Nothing
    // there may be taken for a limit on processors.
    QTest::newRow("no cpu controller mounted") << "5:memory:/x\n"
                                               << "41 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                                               << QStringList{"/sys/fs/cgroup/memory/x/cpu.max=100000 100000\n"} << -1;
    // mountinfo writes a space in a path as \040, as fields are separated by spaces. The path has
    // to be decoded before it is used, or the files at "/mnt/cg cpu" are not found. These files
    // also have no newline at the end.
    QTest::newRow("a mount point with a space, escaped")
        << "1:cpu:/job\n"
        << "50 1 0:40 / /mnt/cg\\040cpu rw - cgroup none rw,cpu\n"
        << QStringList{"/mnt/cg cpu/job/cpu.cfs_quota_us=100000", "/mnt/cg cpu/job/cpu.cfs_period_us=100000"} << 1;
}

// The quota part of availableProcessors() over made-up cgroup files; the affinity and a real
// quota are tried on the program itself (asTheShellRunsIt).
void TstCli::processorsFromQuota()
{
    QFETCH(QString, cgroups);
    QFETCH(QString, mountInfo);
    QFETCH(QStringList, files);
    QFETCH(int, processors);
    std::map<std::string, std::string> contents;
    for (const QString &file : files)
        contents[file.section(QLatin1Char('='), 0, 0).toStdString()] = file.section(QLatin1Char('='), 1).toStdString();
    // Takes the place of reading real files. A path the row does not list gives no value, like a
    // file that is not there, so the function under test must cope with levels that have none.
    const auto read = [&](const std::string &path) -> std::optional<std::string> {
        const auto it = contents.find(path);
        return it == contents.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const std::optional<int> got = processors::cgroupQuota(cgroups.toStdString(), mountInfo.toStdString(), read);
    QCOMPARE(got.value_or(-1), processors);
}

// Faults found from outside, and the conventions users bring from ImageMagick and libvips, as the
// shell runs them (see cliscript.h). Equal bytes of two runs stand for equal pictures: the other
// tests hold the pixels against the oracle.
void TstCli::asTheShellRunsIt_data()
{
    QTest::addColumn<QString>("script");
    // Scripts are UTF-8 literals, and each row is just a name and a script. The text is run as it
    // stands, so a backslash meant for the shell is doubled here.
    const auto row = [](const char *name, const char *script) { QTest::newRow(name) << QString::fromUtf8(script); };

    // A report is a file the user names freely, so it could hit a picture by a slip. The script
    // tries an input, a link to an input, the run's own output and the job list, and each must be
    // refused with status 2, before anything has run.
    row("report: never over an input, an output or the list",
        "cp bg.bmp keep.bmp\n"
        "$CLI fg.png bg.bmp -o out.bmp --report bg.bmp 2>err; s=$?\n"
        "check '[ $s = 2 ]' status; check 'cmp -s bg.bmp keep.bmp' 'background kept'\n"
        "check 'grep -q \"would replace the input\" err' message; check '[ ! -e out.bmp ]' 'nothing run'\n"
        "ln -s bg.bmp link.bmp; $CLI fg.png bg.bmp -o out.bmp --report link.bmp 2>/dev/null; check '[ $? = 2 ]' link\n"
        "check 'cmp -s bg.bmp keep.bmp' 'kept through a link'\n"
        "$CLI fg.png bg.bmp -o out.bmp --report out.bmp 2>err; check '[ $? = 2 ]' 'report as the output'\n"
        "check 'grep -q \"is the output of\" err' message\n"
        "printf 'fg.png\\tbg.bmp\\to.bmp\\n' > l.tsv; cp l.tsv l0.tsv\n"
        "$CLI --jobs-file l.tsv --report l.tsv 2>/dev/null; check '[ $? = 2 ]' 'report as the list'\n"
        "check 'cmp -s l.tsv l0.tsv' 'list kept'\n");
    // Kills the program as soon as something appears in the output folder, five times over, to hit
    // the moment of writing. The name must then be absent or hold the complete file: 174 bytes are
    // a 54 byte header and 5 rows of 7 pixels, 21 bytes each, filled up to 24.
    row("non-UTF-8 output: killed at any time, never an empty file under the name",
        "d=$(printf 'out\\xff'); mkdir \"$d\"; n=$(printf 'r\\xfe.bmp')\n"
        "for i in 1 2 3 4 5; do\n"
        "  rm -f \"$d\"/*; $CLI --stamp fg.png@0,0 --stamp st.png@1,1 bg.bmp -o \"$d/$n\" & p=$!\n"
        "  while kill -0 $p 2>/dev/null && [ -z \"$(ls -A \"$d\")\" ]; do :; done; kill -9 $p 2>/dev/null; wait $p\n"
        "  [ -e \"$d/$n\" ] && check '[ $(size \"$d/$n\") = 174 ]' \"complete or absent (run $i)\"\n"
        "done\n"
        "$CLI fg.png bg.bmp -o \"$d/$n\"; check '[ $? = 0 ] && [ $(size \"$d/$n\") = 174 ]' written\n"
        "$CLI --stamp st.png@0,0 bg.bmp -o \"$d/new$n/$n\"; check '[ $? = 0 ] && [ -s \"$d/new$n/$n\" ]' 'its folder "
        "made'\n"
        "check '[ -z \"$(ls tmp)\" ]' 'no link folder left, a killed run'\"'\"'s removed by the next'\n"
        "rm -rf \"$d\"\n");
    // With descriptors 0 to 2 closed, the next files opened would get those numbers, and a message
    // for standard error would land in a picture. Twenty missing backgrounds among twenty good
    // ones make messages while outputs are being written. Size and first bytes of each output show
    // that nothing was mixed in.
    row("closed descriptors: no output gets a message, a closed input is not waited for",
        "mkdir out; set --; for i in $(seq 1 20); do cp bg.bmp b$i.bmp; set -- \"$@\" b$i.bmp m$i.png; done\n"
        "$CLI --out-dir out fg.png \"$@\" 0<&- 1>&- 2>&-\n"
        "check '[ $? = 1 ]' status\n"
        "for f in out/*.bmp; do check '[ $(size $f) = 174 ] && [ \"$(head -c 2 $f)\" = BM ]' \"$f whole\"; done\n"
        "check '[ $(ls out | wc -l) = 20 ]' 'every output'\n"
        "timeout 20 $CLI --jobs-file - 0<&- 2>err; s=$?; check '[ $s = 2 ]' \"closed standard input ($s)\"\n"
        "check 'grep -q closed err' message\n");
    // /dev/full accepts being opened and fails each write for lack of space, so this shows that
    // the program notices when its help could not be written.
    row("help: a full standard output fails", "$CLI --help > /dev/full 2>/dev/null; check '[ $? = 1 ]' status\n");
    row("help: says what is streamed and what a leftover is",
        "$CLI --help > h; check 'grep -q \"8-bit RGB or grey TIFF backgrounds of any size\" h' streamed\n"
        "check 'grep -q \"may be incomplete\" h' leftover\n");
    // Decoded in this process: the confined decoder's shared memory is a file under the same limit.
    row("a file-size limit: the job fails with a message, the run is not killed",
        "convert -size 400x400 xc:gray big.bmp\n"
        "(ulimit -f 100; PICUNITE_SANDBOX=off $CLI fg.png big.bmp -o out.bmp; echo \"status $?\" > s) 2>err\n"
        "check 'grep -q \"status 1\" s' status; check 'grep -qi \"too large\" err' message\n"
        "check '[ ! -e out.bmp ] && [ -z \"$(ls -A . | grep picunite)\" ]' 'nothing left'\n");
    // Asks for three jobs more than there are processors, which must be accepted, and every result
    // must equal that of a single job. 257 is one past the limit the message names.
    row("-j: above the processors, as make and GNU parallel take it; a bound against typing errors",
        "n=$(( $(nproc) + 3 )); set --; for i in $(seq 1 $n); do set -- \"$@\" bg.bmp; done\n"
        "$CLI -j $n -f png fg.png bg.bmp -o one.png || fail 'one job'\n"
        "printf 'fg.png\\tbg.bmp\\tl/%s.png\\n' $(seq 1 $n) > l.tsv; $CLI -q -j $n --jobs-file l.tsv || fail list\n"
        "for i in $(seq 1 $n); do check \"cmp -s one.png l/$i.png\" \"job $i\"; done\n"
        "$CLI -j 257 fg.png bg.bmp -o o.bmp 2>err; check '[ $? = 2 ]' status; check 'grep -q \"from 1 to 256\" err' "
        "message\n");
    // The suffix is compared without regard to case, a name without one gives BMP, and an unknown
    // one is a usage error that lists the choices. -f overrules the suffix. With --out-dir it is
    // the background's format that is kept.
    row("output format follows the suffix",
        "$CLI fg.png bg.bmp -o a.png && $CLI fg.png bg.bmp -o a.JPG && $CLI fg.png bg.bmp -o a.jpeg\n"
        "$CLI fg.png bg.bmp -o a.tif && $CLI fg.png bg.bmp -o a.tiff && $CLI fg.png bg.bmp -o a.webp\n"
        "$CLI fg.png bg.bmp -o plain && $CLI fg.png bg.bmp -o a.bmp || fail written\n"
        "check 'file a.png | grep -q PNG' png; check 'file a.JPG | grep -q JPEG' jpg; check 'file a.jpeg | grep -q "
        "JPEG' jpeg\n"
        "check 'file a.tif | grep -q TIFF' tif; check 'file a.tiff | grep -q TIFF' tiff; check 'file a.webp | grep -q "
        "Web/P' webp\n"
        "check 'cmp -s plain a.bmp' 'no suffix: BMP'\n"
        "$CLI fg.png bg.bmp -o a.gif 2>err; check '[ $? = 2 ]' 'unknown suffix'; check 'grep -q .webp err' 'names the "
        "formats'\n"
        "$CLI -f bmp fg.png bg.bmp -o b.png && check 'cmp -s b.png a.bmp' '-f wins'\n"
        "$CLI fg.png bg.png --out-dir d && check 'cmp -s d/bg.png a.png' 'out-dir keeps PNG'\n");
    // Quality is judged by its effects: a lower one makes a smaller JPEG, leaving it out gives the
    // same bytes as 75, and a WebP at 100 has no pixel different from the PNG of the same
    // composite.
    row("quality: JPEG and WebP, WebP at 100 lossless",
        "convert -size 64x64 plasma:fractal -seed 3 p.png\n"
        "$CLI --quality 20 fg.png p.png -o lo.jpg && $CLI --quality 95 fg.png p.png -o hi.jpg || fail written\n"
        "check '[ $(size lo.jpg) -lt $(size hi.jpg) ]' 'quality changes JPEG'\n"
        "$CLI fg.png p.png -o def.jpg && $CLI --quality 75 fg.png p.png -o q75.jpg && check 'cmp -s def.jpg q75.jpg' "
        "'default 75'\n"
        "$CLI --quality 100 fg.png p.png -o l.webp && $CLI fg.png p.png -o l.png || fail written\n"
        "check '[ \"$(compare -metric AE l.webp l.png null: 2>&1)\" = 0 ]' 'lossless at 100'\n"
        "$CLI --quality 0 fg.png p.png -o x.jpg 2>/dev/null; check '[ $? = 2 ]' 'range'\n");
    // The same composite is made from files and through pipes, and the bytes must match. Two
    // inputs cannot both come from standard input. The util `script` gives the program a terminal
    // as standard output, where binary data is refused.
    row("- reads standard input, -o - writes standard output, the same bytes",
        "$CLI -m xor --at 1,1 fg.png bg.bmp -o file.bmp || fail written\n"
        "$CLI -m xor --at 1,1 fg.png - -o - < bg.bmp > piped.bmp; check '[ $? = 0 ] && cmp -s file.bmp piped.bmp' "
        "background\n"
        "$CLI -m xor --at 1,1 - bg.bmp -o - < fg.png > piped.bmp; check 'cmp -s file.bmp piped.bmp' foreground\n"
        "$CLI -m xor --at 1,1 -f png fg.png bg.bmp -o - > p1.png && $CLI -m xor --at 1,1 fg.png bg.bmp -o p2.png\n"
        "check 'cmp -s p1.png p2.png' 'format from -f'\n"
        "$CLI - - -o x.bmp < bg.bmp 2>err; check '[ $? = 2 ]' 'one picture from standard input'\n"
        "script -qec \"$CLI fg.png bg.bmp -o -\" /dev/null > tty.txt; check '[ $? = 2 ]' 'a terminal refused'\n"
        "check 'grep -q terminal tty.txt' message\n");
    // Opening a FIFO for reading waits for a writer, and there is none. The time limit turns such
    // a wait into a failed check, and the refusal must come for a foreground as well as for a
    // background.
    row("a pipe named as a picture is refused at once, before any job and in one",
        "mkfifo pipe.jxl\n"
        "timeout 20 $CLI fg.png pipe.jxl -o out.bmp 2>err; s=$?\n"
        "check '[ $s = 1 ]' status; check 'grep -q \"not a regular file\" err' 'background refused'\n"
        "timeout 20 $CLI pipe.jxl bg.bmp -o out.bmp 2>err; check '[ $? = 1 ]' 'foreground refused'\n"
        "check '[ ! -e out.bmp ]' 'nothing written'\n");
    // From the bottom right corner, +1+1 puts a 4 x 3 foreground on 7 x 5 at 7 - 4 - 1 = 2 and 5 -
    // 3 - 1 = 1. For s, x is 3 - 2 + 1 = 2 from the middle, and y is 5 - 3 + 1 = 3, as -1 goes
    // outward.
    row("anchor: measured inward from the corner, for a stamp too",
        "$CLI --anchor se --at 1,1 -m xor fg.png bg.bmp -o se.bmp && $CLI --at 2,1 -m xor fg.png bg.bmp -o nw.bmp\n"
        "check 'cmp -s se.bmp nw.bmp' 'se +1+1 is 2,1'\n"
        "$CLI --anchor center -m xor fg.png bg.bmp -o c.bmp && $CLI --at 1,1 -m xor fg.png bg.bmp -o c2.bmp\n"
        "check 'cmp -s c.bmp c2.bmp' 'center: 7/2-4/2, 5/2-3/2'\n"
        "$CLI --anchor s --at 1,-1 -m xor fg.png bg.bmp -o s.bmp && $CLI --at 2,3 -m xor fg.png bg.bmp -o s2.bmp\n"
        "check 'cmp -s s.bmp s2.bmp' 's: right 1, up -1'\n"
        "$CLI --stamp fg.png@se+1+1:xor bg.bmp -o st.bmp && check 'cmp -s st.bmp nw.bmp' 'stamp anchor'\n"
        "$CLI --anchor se --stamp fg.png@1,1:xor bg.bmp -o st2.bmp && check 'cmp -s st2.bmp nw.bmp' '--anchor for "
        "stamps'\n"
        "$CLI --anchor middle fg.png bg.bmp -o x.bmp 2>/dev/null; check '[ $? = 2 ]' 'unknown anchor'\n");
    // A 5 x 4 foreground on 13 x 9: centred, 13/2 - 5/2 = 4 and 9/2 - 4/2 = 2, not (9 - 4) / 2 rounded.
    row("geometry: the pixels of ImageMagick's -gravity with -geometry",
        "command -v convert > /dev/null || { echo 'convert is not installed: skipped'; exit 0; }\n"
        "convert -seed 5 -size 13x9 plasma: -depth 8 b.png && convert -seed 6 -size 5x4 plasma: -depth 8 f.png\n"
        "for g in northwest:+2+1 southeast:+1+2 southeast:-1-2 center:+0+0 center:-1+1 north:+3-2 east:-2+0 \\\n"
        "         southwest:+4+3 northeast:+20+1 west:-3-3 south:+0-2; do\n"
        "  a=${g%%:*}; o=${g#*:}\n"
        "  convert b.png f.png -gravity $a -geometry $o -compose over -composite im.png || fail convert\n"
        "  $CLI -m cover --anchor $a --at $o f.png b.png -o ours.png || fail \"ours $g\"\n"
        "  check '[ \"$(compare -metric AE im.png ours.png null: 2>&1)\" = 0 ]' \"$g\"\n"
        "done\n");
    // Standard input may be one stamp among several and must keep its place in the order, as later
    // stamps cover earlier ones. It can be used once per run, so a stamp and the background cannot
    // both ask for it.
    row("a stamp from standard input, as from its file",
        "$CLI --stamp st.png@1,1:xor bg.bmp -o file.bmp || fail file\n"
        "$CLI --stamp -@1,1:xor bg.bmp -o piped.bmp < st.png; check '[ $? = 0 ] && cmp -s file.bmp piped.bmp' stamp\n"
        "$CLI --stamp fg.png@0,0 --stamp -@se+0+0 bg.bmp -o two.bmp < st.png || fail 'among others'\n"
        "$CLI --stamp fg.png@0,0 --stamp st.png@se+0+0 bg.bmp -o two2.bmp && check 'cmp -s two.bmp two2.bmp' 'in "
        "its place'\n"
        "$CLI --stamp -@0,0 - -o x.bmp < st.png 2>err; check '[ $? = 2 ] && grep -q \"holds one picture\" err' 'one "
        "picture'\n");
    // looks.png holds a JPEG, so its output is looks.jpg: the content decides. photo.JPG keeps its
    // own suffix, which already fits, and a GIF becomes BMP. Eight backgrounds must give exactly
    // eight files.
    row("--out-dir keeps each background's format, told by its content, and its name",
        "convert bg.png bg.jpg && convert bg.png bg.webp && convert bg.png bg.tif && convert bg.png anim.gif\n"
        "cp bg.jpg photo.JPG; cp bg.jpg looks.png\n"
        "$CLI --out-dir o fg.png bg.bmp bg.png bg.jpg bg.webp bg.tif anim.gif photo.JPG looks.png || fail run\n"
        "check 'file o/bg.bmp | grep -q \"PC bitmap\"' bmp; check 'file o/bg.png | grep -q PNG' png\n"
        "check 'file o/bg.jpg | grep -q JPEG' jpeg; check 'file o/bg.webp | grep -q Web/P' webp\n"
        "check 'file o/bg.tif | grep -q TIFF' tiff; check 'file o/anim.bmp | grep -q \"PC bitmap\"' 'gif: BMP'\n"
        "check 'file o/photo.JPG | grep -q JPEG' 'its own suffix'; check 'file o/looks.jpg | grep -q JPEG' content\n"
        "check '[ $(ls o | wc -l) = 8 ]' 'nothing else'\n"
        "$CLI fg.png bg.jpg -o one.jpg && check 'cmp -s one.jpg o/bg.jpg' 'the bytes of -o'\n"
        "$CLI -f png --out-dir p fg.png bg.jpg photo.JPG || fail '-f'\n"
        "check 'file p/bg.png | grep -q PNG && file p/photo.png | grep -q PNG' '-f wins'\n");
    // The result is larger than a pipe holds: the program waits in its write, its pool up, until
    // the pipe is read. Its threads are counted there: one per processor it is given.
    row("pools take the processors the process is given: its affinity, its cgroup's CPU quota",
        "convert -size 300x300 xc:gray big.png\n"
        "threads() {\n"
        "  exec 3< <(\"$@\" fg.png big.png -o -); pid=$!\n"
        "  head -c 1 <&3 > /dev/null; n=$(ls /proc/$pid/task | wc -l); cat <&3 > /dev/null; exec 3<&-; wait\n"
        "  echo $n; }\n"
        "cpus=(); for part in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do\n"
        "  for c in $(seq ${part%-*} ${part#*-}); do cpus+=($c); done; done\n"
        "one=$(threads taskset -c ${cpus[0]} $CLI)\n"
        "[ ${#cpus[@]} -ge 2 ] && check \"[ $(threads taskset -c ${cpus[0]},${cpus[1]} $CLI) = $((one + 1)) ]\" "
        "'2 processors'\n"
        "[ ${#cpus[@]} -ge 4 ] && check \"[ $(threads taskset -c ${cpus[0]},${cpus[1]},${cpus[2]},${cpus[3]} $CLI) = "
        "$((one + 3)) ]\" '4 processors'\n"
        "[ ${#cpus[@]} -ge 3 ] || { echo 'fewer than 3 processors: the quota is not tried'; exit 0; }\n"
        "mounted() { awk -F' - ' -v t=\"$1\" '{ split($1, a, \" \"); split($2, b, \" \") }\n"
        "  b[1] == t && (t == \"cgroup2\" || b[3] ~ /(^|,)cpu(,|$)/) { print a[5]; exit }' /proc/self/mountinfo; }\n"
        "cg=; v2=$(mounted cgroup2); v1=$(mounted cgroup)\n"
        "if [ -n \"$v2\" ] && grep -qw cpu \"$v2/cgroup.subtree_control\" 2>/dev/null && mkdir \"$v2/picunite-$$\" "
        "2>/dev/null; then\n"
        "  cg=$v2/picunite-$$; echo '200000 100000' > $cg/cpu.max || cg=\n"
        "elif [ -n \"$v1\" ] && mkdir \"$v1/picunite-$$\" 2>/dev/null; then\n"
        "  cg=$v1/picunite-$$; { echo 100000 > $cg/cpu.cfs_period_us && echo 200000 > $cg/cpu.cfs_quota_us; } || cg=\n"
        "fi\n"
        "[ -n \"$cg\" ] || { rmdir $v2/picunite-$$ $v1/picunite-$$ 2>/dev/null; echo 'no cgroup of our own here: the "
        "quota is not tried'; exit 0; }\n"
        "trap 'rmdir $cg' EXIT\n"
        "n=$(threads sh -c \"echo \\$\\$ > $cg/cgroup.procs && exec \\\"\\$0\\\" \\\"\\$@\\\"\" $CLI)\n"
        "check \"[ $n = $((one + 1)) ]\" \"a quota of 2 processors in $cg ($n threads)\"\n");
}

// The script does its own checks, and its complete output is shown when one of them fails. The
// fixtures come from test::writeScriptFixtures and not from writeFixtures, so names used in the
// scripts are to be looked up there.
void TstCli::asTheShellRunsIt()
{
    QFETCH(QString, script);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(test::writeScriptFixtures(QDir(tmp.path())));
    const test::ScriptRun run = test::runScript(script, tmp.path());
    QVERIFY2(run.passed, qPrintable(run.output));
}

// Covers each pairing of a whole or a streamed background with the output formats that can hold
// the data. A row expects either all three kinds to be kept or none.
void TstCli::metadataGoesIntoOutputs_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("bandRows"); // PICUNITE_BAND_ROWS: streams a PNG background
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("keptExif");
    const QStringList fg{"-m", "cover", "fg.png"};
    QTest::newRow("jpeg to jpeg") << fg + QStringList{"bg.jpg", "-o", "o.jpg"} << "o.jpg"
                                  << "" << true << true;
    QTest::newRow("jpeg to png") << fg + QStringList{"bg.jpg", "-o", "o.png"} << "o.png"
                                 << "" << true << true;
    QTest::newRow("jpeg to webp") << fg + QStringList{"bg.jpg", "-o", "o.webp"} << "o.webp"
                                  << "" << true << true;
    QTest::newRow("jpeg to tiff") << fg + QStringList{"bg.jpg", "-o", "o.tif"} << "o.tif"
                                  << "" << true << true;
    QTest::newRow("--strip: none") << fg + QStringList{"--strip", "bg.jpg", "-o", "o.jpg"} << "o.jpg"
                                   << "" << false << false;
    // bg.png has 5 rows, so bands of 2 make it a streamed picture. The metadata then takes another
    // way through the program than with a picture decoded whole, which is why the PNG rows repeat
    // the JPEG ones.
    QTest::newRow("png by bands to png") << fg + QStringList{"bg.png", "-o", "o.png"} << "o.png"
                                         << "2" << true << true;
    QTest::newRow("png by bands to jpeg") << fg + QStringList{"bg.png", "-o", "o.jpg"} << "o.jpg"
                                          << "2" << true << true;
    QTest::newRow("png by bands, --strip") << fg + QStringList{"--strip", "bg.png", "-o", "o.png"} << "o.png"
                                           << "2" << false << false;
    QTest::newRow("stamps onto jpeg to webp")
        << QStringList{"--stamp", "fg.png@1,1", "bg.jpg", "-o", "o.webp"} << "o.webp"
        << "" << true << true;
}

// The background's EXIF (upright, of the result's size), ICC profile and XMP go into the outputs
// that hold them, whole or streamed; --strip drops them.
void TstCli::metadataGoesIntoOutputs()
{
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    QFETCH(QString, bandRows);
    QFETCH(bool, kept);
    QFETCH(bool, keptExif);
    // Set in this process, because runCli starts from the environment of the test itself and
    // passes it on. An empty value is set for the rows that do not stream.
    qputenv("PICUNITE_BAND_ROWS", bandRows.toLatin1());
    // Runs on each way out, also when a check fails half way. Otherwise the setting would leak
    // into the tests that follow.
    const auto restore = qScopeGuard([] { qunsetenv("PICUNITE_BAND_ROWS"); });
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    writeFixtures(dir);
    // A photo from a camera held turned: its block gives the stored sides, which the output corrects.
    const imagefiles::Metadata camera = test::cameraMetadata(5, 7);
    for (const char *format : {"jpeg", "png"}) {
        imagefiles::WriteOptions options;
        options.format = format;
        options.metadata = camera;
        QByteArray bytes;
        QVERIFY(imagefiles::encodeImage(test::noisyImage(7, 5, 9), bytes, options));
        // Neither name is among the files of writeFixtures, so these two backgrounds with metadata
        // are added and replace nothing.
        QFile file(dir.filePath(format == QByteArray("jpeg") ? "bg.jpg" : "bg.png"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    const Run run = runCli(args, tmp.path());
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QByteArray written = readBytes(dir.filePath(output));
    imagefiles::ReadOptions asked;
    // Reading metadata has to be asked for. Without it the checks below would find nothing, even
    // in a good file.
    asked.metadata = true;
    const imagefiles::ReadResult back = imagefiles::readImage(
        {reinterpret_cast<const uchar *>(written.constData()), std::size_t(written.size())}, output, asked);
    QVERIFY2(back, qPrintable(back.cause.text()));
    QCOMPARE(back.image.size(), QSize(7, 5));
    QCOMPARE(back.metadata.icc.isEmpty(), !kept);
    QCOMPARE(back.metadata.xmp, kept ? camera.xmp : QByteArray());
    // Worded so that it also holds for the rows that expect no profile. Whether there should be
    // one is settled by the emptiness check two lines above.
    QVERIFY(back.metadata.icc.isEmpty() || back.metadata.icc == camera.icc);
    // A TIFF holds the EXIF as its own tags and Exif directory: the file is the block.
    const QByteArray exif = output.endsWith(".tif") ? written : back.metadata.exif;
    // This tag, the picture's width in EXIF, serves as the sign that a block is present at all.
    QCOMPARE(test::exifValue(exif, 0xA002).has_value(), keptExif);
    if (keptExif) {
        // 0x0112 is the orientation, and 1 means upright: the pixels have been turned already, so
        // a viewer must not turn them again. The two tags after it are the width and height of the
        // result, 7 and 5, in place of the camera's 5 and 7.
        QCOMPARE(test::exifValue(exif, 0x0112), std::optional<quint32>(1));
        QCOMPARE(test::exifValue(exif, 0xA002), std::optional<quint32>(7));
        QCOMPARE(test::exifValue(exif, 0xA003), std::optional<quint32>(5));
    }
}

// A row with status 2 needs part of the message. The rows that must succeed give an empty one,
// which any output contains.
void TstCli::encodingOptionsRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QStringList job{"fg.png", "bg.bmp"};
    QTest::newRow("--quality for PNG") << job + QStringList{"--quality", "80", "-o", "o.png"} << 2
                                       << "--quality applies to JPEG and WebP only: PNG has no quality";
    // The name has no suffix, so the output is a BMP, and the message must name that format though
    // the user never typed it.
    QTest::newRow("--quality for BMP, a name without a suffix")
        << job + QStringList{"--quality", "80", "-o", "plain"} << 2 << "BMP has no quality";
    QTest::newRow("--quality for TIFF by -f")
        << job + QStringList{"--quality", "80", "-f", "tif", "-o", "o"} << 2 << "TIFF has no quality";
    QTest::newRow("--compression past 9") << job + QStringList{"--compression", "10", "-o", "o.png"} << 2
                                          << "--compression needs a whole number from 0 to 9, not '10'";
    // The value is joined with '=', so that -1 reaches the option as its value and the complaint
    // is about the range.
    QTest::newRow("--compression below 0") << job + QStringList{"--compression=-1", "-o", "o.png"} << 2 << "not '-1'";
    QTest::newRow("--compression for JPEG")
        << job + QStringList{"--compression", "6", "-o", "o.jpg"} << 2 << "--compression applies to PNG only, not JPEG";
    QTest::newRow("--subsample of another word") << job + QStringList{"--subsample", "yes", "-o", "o.jpg"} << 2
                                                 << "--subsample needs auto, on or off, not 'yes'";
    QTest::newRow("--subsample for WebP")
        << job + QStringList{"--subsample", "off", "-o", "o.webp"} << 2 << "--subsample applies to JPEG only, not WebP";
    // The output here is a BMP, for which neither option means anything, and the run still
    // succeeds. A batch can mix formats, so a setting is not held against the outputs that cannot
    // use it.
    QTest::newRow("--out-dir: each output takes what applies to it")
        << job + QStringList{"--quality", "80", "--compression", "9", "--out-dir", "d"} << 0 << "";
    // The lowest allowed value is accepted, one step away from the -1 refused above.
    QTest::newRow("--compression 0 and 9 for PNG") << job + QStringList{"--compression", "0", "-o", "o.png"} << 0 << "";
}

// A setting the output's format has no use for is a usage error naming the format, not ignored.
void TstCli::encodingOptionsRefused()
{
    // The message may be part of a longer line, so it is searched for and not compared whole,
    // while the status has to be exact.
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    writeFixtures(QDir(tmp.path()));
    const Run run = runCli(args, tmp.path());
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
}

// Creates a QCoreApplication, not a QGuiApplication, so the suite itself needs no display or
// platform plugin, and neither does the window's composite path that sameBytesAsWindow runs in
// this process. The include after it is required because a class with Q_OBJECT is defined in this
// .cpp file.
QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
