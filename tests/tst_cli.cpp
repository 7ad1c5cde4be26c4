// picunite-cli: command lines run against the real binary (no display, no platform plugin), results
// checked pixel by pixel against a plainly written oracle, and the window's composite path giving
// the very same bytes.

#include "commands.h"
#include "picturebox.h"
#include "picturefile.h"
#include "progress.h"
#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace picunite;

namespace {

const QString Program = QStringLiteral(PICUNITE_BIN_DIR "/picunite-cli");

// A background name that a shell would split, expand or run; and a newline, and non-ASCII.
const QString OddName = QStringLiteral("a b'\"; $(touch pwned) `x`\n名-.png");

enum class Mode { And, Xor, Cover };

// One output the command must have written: `file` holds the composite of `foreground` onto
// `background` at `at` pixels.
struct Output
{
    QString file;
    QString background;
    QString foreground;
    Mode mode;
    QPoint at;
    QByteArray format = "bmp";
};

struct Fixtures
{
    QMap<QString, QImage> images; // name -> the pixels written there
    QMap<QString, QByteArray> bytes; // name -> the file's bytes as written
};

// The files each command line sees in its working folder.
Fixtures writeFixtures(const QDir &dir)
{
    Fixtures f;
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
    add(QStringLiteral("fg.png"), test::noisyImage(4, 3, 1), "png");
    add(QStringLiteral("fgalpha.png"), test::noisyImage(4, 3, 2, 100), "png");
    add(QStringLiteral("bg.bmp"), test::noisyImage(7, 5, 3), "bmp");
    add(QStringLiteral("bg2.png"), test::noisyImage(6, 6, 4), "png");
    add(QStringLiteral("bgalpha.png"), test::noisyImage(7, 5, 5, 60), "png");
    QImage described = test::noisyImage(6, 4, 8);
    described.setText(QStringLiteral("Comment"), QStringLiteral("the background's own"));
    described.setColorSpace(QColorSpace::AdobeRgb);
    add(QStringLiteral("described.png"), described, "png");
    add(QStringLiteral("-x"), test::noisyImage(5, 4, 6), "bmp");
    add(OddName, test::noisyImage(3, 5, 7), "png");
    QFile broken(dir.filePath(QStringLiteral("broken.png")));
    broken.open(QIODevice::WriteOnly);
    broken.write("\x89PNG\r\n\x1a\n but nothing after the signature");
    dir.mkdir(QStringLiteral("out"));
    return f;
}

quint32 channel(quint32 p, int shift)
{
    return (p >> shift) & 0xFFu;
}

// d + a/255 (r - d) per channel, to the nearest integer.
quint32 weigh(quint32 r, quint32 d, quint32 a)
{
    quint32 out = 0xFF000000u;
    for (int shift : {0, 8, 16}) {
        const double v = channel(d, shift) + a / 255.0 * (double(channel(r, shift)) - double(channel(d, shift)));
        out |= quint32(std::lround(v)) << shift;
    }
    return out;
}

QImage oracle(const QImage &background, const QImage &foreground, Mode mode, QPoint at)
{
    QImage out(background.size(), QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            const QRgb b = background.pixel(x, y);
            quint32 d = weigh(b, 0xFFF0F0F0u, qAlpha(b));
            const int fx = x - at.x();
            const int fy = y - at.y();
            if (fx >= 0 && fy >= 0 && fx < foreground.width() && fy < foreground.height()) {
                const QRgb s = foreground.pixel(fx, fy);
                const quint32 r = mode == Mode::And ? (s & d) : mode == Mode::Xor ? (s ^ d) : s;
                d = weigh(r, d, qAlpha(s));
            }
            out.setPixel(x, y, d | 0xFF000000u);
        }
    }
    return out;
}

struct Run
{
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary with no display of any kind in its environment.
Run runCli(const QStringList &args, const QString &workingDir)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    process.start(Program, args);
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Runs the real binary with its standard error on a pseudo-terminal; what it wrote there.
QByteArray stderrOnTerminal(const QStringList &args, const QString &workingDir, int *status)
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "openpty failed";
    QProcess process;
    process.setWorkingDirectory(workingDir);
    process.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    process.start(Program, args);
    const bool finished = process.waitForFinished(60000);
    ::close(slave);
    *status = finished ? process.exitCode() : -1;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(master);
    return text;
}

QByteArray readBytes(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(Output)
Q_DECLARE_METATYPE(QList<Output>)

class TstCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void commandLine_data();
    void commandLine();

    void sameBytesAsWindow_data();
    void sameBytesAsWindow();

    void progressOnTerminal_data();
    void progressOnTerminal();
    void progressBarLine_data();
    void progressBarLine();
    void errorsInterleaveWithBar();
};

void TstCli::initTestCase()
{
    QVERIFY2(QFileInfo(Program).isExecutable(), qPrintable(Program + QStringLiteral(" is not built")));
}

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
    const auto one = [&](Mode mode, QPoint at, const QString &back = QStringLiteral("bg.bmp"),
                         const QString &fore = QStringLiteral("fg.png")) {
        return QList<Output>{{out, back, fore, mode, at}};
    };
    const QStringList none;
    const QStringList noOut{out};

    QTest::newRow("and: defaults, foreground at the origin")
        << QStringList{fg, bg, "-o", out} << 0 << one(Mode::And, {0, 0}) << none << QString() << none << none;
    QTest::newRow("xor: options after the names") << QStringList{fg, bg, "-m", "xor", "--at", "2,1", "-o", out} << 0
                                                  << one(Mode::Xor, {2, 1}) << none << QString() << none << none;
    QTest::newRow("cover: clipped left and top, joined forms")
        << QStringList{"--mode=cover", "--at=-2,-1", fg, bg, "-oout.bmp"} << 0 << one(Mode::Cover, {-2, -1}) << none
        << QString() << none << none;
    QTest::newRow("and: clipped right and bottom") << QStringList{"-mand", fg, "--at", "5,4", bg, "--output", out} << 0
                                                   << one(Mode::And, {5, 4}) << none << QString() << none << none;
    QTest::newRow("cover: just left of the picture paints nothing")
        << QStringList{"-m", "cover", "--at", "-4,0", fg, bg, "-o", out} << 0 << one(Mode::Cover, {-4, 0}) << none
        << QString() << none << none;
    // floor((22 + 7) / 15) = 1, floor((-23 + 7) / 15) = -2
    QTest::newRow("twips: nearest pixel for either sign")
        << QStringList{"--twips", "-m", "xor", "--at", "22,-23", fg, bg, "-o", out} << 0 << one(Mode::Xor, {1, -2})
        << none << QString() << none << none;
    QTest::newRow("transparent background drawn over the back colour")
        << QStringList{"-m", "cover", "--at", "1,1", fg, "bgalpha.png", "-o", out} << 0
        << one(Mode::Cover, {1, 1}, QStringLiteral("bgalpha.png")) << none << QString() << none << none;
    QTest::newRow("foreground with transparency")
        << QStringList{"-m", "xor", "--at", "1,1", "fgalpha.png", bg, "-o", out} << 0
        << one(Mode::Xor, {1, 1}, bg, QStringLiteral("fgalpha.png")) << none << QString() << none << none;
    QTest::newRow("format png, whatever the name, none of the background's text or colour space")
        << QStringList{"-f", "PNG", "--at", "1,2", fg, "described.png", "-o", out} << 0
        << QList<Output>{{out, "described.png", fg, Mode::And, {1, 2}, "png"}} << none << QString() << none << none;
    QTest::newRow("after --, -x is a file name")
        << QStringList{"-o", out, "-m", "xor", "--", fg, "-x"} << 0 << one(Mode::Xor, {0, 0}, QStringLiteral("-x"))
        << none << QString() << none << none;
    QTest::newRow("out-dir: several in parallel, an odd name taken as it stands")
        << QStringList{"--out-dir", "out", "-j", "2", "--at", "1,1", fg, bg, "bg2.png", OddName} << 0
        << QList<Output>{{"out/bg.bmp", bg, fg, Mode::And, {1, 1}}, {"out/bg2.bmp", "bg2.png", fg, Mode::And, {1, 1}},
               {QStringLiteral("out/a b'\"; $(touch pwned) `x`\n名-.bmp"), OddName, fg, Mode::And, {1, 1}}}
        << none << QString() << QStringList{"pwned", "x"} << none;
    QTest::newRow("out-dir: a missing background, the others still done")
        << QStringList{"--out-dir", "out", "-m", "cover", fg, bg, "missing.png", "bg2.png"} << 1
        << QList<Output>{{"out/bg.bmp", bg, fg, Mode::Cover, {0, 0}},
               {"out/bg2.bmp", "bg2.png", fg, Mode::Cover, {0, 0}}}
        << QStringList{"'missing.png'", "文件或文件夹不存在"} << QString() << QStringList{"out/missing.bmp"} << none;
    QTest::newRow("unreadable foreground: nothing written")
        << QStringList{"--out-dir", "out", "broken.png", bg, "bg2.png"} << 1 << QList<Output>{}
        << QStringList{"'broken.png'"} << QString() << QStringList{"out/bg.bmp", "out/bg2.bmp"} << none;
    QTest::newRow("out-dir over the inputs: that one refused, the others done")
        << QStringList{"--out-dir", ".", fg, bg, "bg2.png"} << 1
        << QList<Output>{{"bg2.bmp", "bg2.png", fg, Mode::And, {0, 0}}}
        << QStringList{"'./bg.bmp'", "would replace the input 'bg.bmp'"} << QString() << none << QStringList{bg};
    QTest::newRow("-o over the foreground refused")
        << QStringList{fg, bg, "-o", fg} << 1 << QList<Output>{} << QStringList{"would replace the input 'fg.png'"}
        << QString() << none << QStringList{fg};

    const auto usage = [&](const char *name, const QStringList &args, const QString &message) {
        QTest::newRow(name) << args << 2 << QList<Output>{} << QStringList{message, "--help"} << QString() << noOut
                            << none;
    };
    usage("usage: unknown mode", {fg, bg, "-o", out, "-m", "or"}, "unknown mode 'or'");
    usage("usage: --at with one number", {fg, bg, "-o", out, "--at", "1"}, "--at needs X,Y");
    usage("usage: --at not whole numbers", {fg, bg, "-o", out, "--at", "1.5,2"}, "--at needs X,Y");
    usage("usage: no jobs", {fg, bg, "-o", out, "-j", "0"}, "--jobs needs");
    usage("usage: unknown format", {fg, bg, "-o", out, "-f", "nope"}, "unknown output format 'nope'");
    usage("usage: unknown option", {fg, bg, "-o", out, "--bogus"}, "unknown option '--bogus'");
    usage("usage: no output", {fg, bg}, "no output");
    usage("usage: -o with two backgrounds", {fg, bg, "bg2.png", "-o", out}, "--out-dir");
    usage("usage: value missing at the end", {fg, bg, "-o"}, "needs a value");
    usage("usage: no background", {fg, "-o", out}, "no BACKGROUND");

    QTest::newRow("help") << QStringList{"--help", "--bogus"} << 0 << QList<Output>{} << none
                          << QStringLiteral("Usage: picunite-cli") << none << none;
    QTest::newRow("version") << QStringList{"--version"} << 0 << QList<Output>{} << none
                             << QStringLiteral("picunite-cli 1.0.0.0\n") << none << none;
}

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
    if (errors.isEmpty())
        QCOMPARE(run.err, QString());
    for (const QString &message : errors)
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    if (stdoutHas.isEmpty())
        QCOMPARE(run.out, QString());
    else
        QVERIFY2(run.out.contains(stdoutHas), qPrintable(run.out));

    for (const Output &o : outputs) {
        const QByteArray written = readBytes(dir.filePath(o.file));
        QVERIFY2(!written.isEmpty(), qPrintable(o.file));
        if (o.format == "bmp") {
            QVERIFY(written.startsWith("BM"));
            QCOMPARE(int(quint8(written[28])), 24);
        } else {
            QVERIFY(written.startsWith("\x89PNG"));
            const QImage png = QImage::fromData(written);
            QCOMPARE(png.textKeys(), QStringList());
            QVERIFY(!png.colorSpace().isValid());
        }
        const QImage got = QImage::fromData(written).convertToFormat(QImage::Format_RGB32);
        const QImage want = oracle(fixtures.images[o.background], fixtures.images[o.foreground], o.mode, o.at);
        QCOMPARE(got, want);
    }
    for (const QString &name : absent)
        QVERIFY2(!QFileInfo::exists(dir.filePath(name)), qPrintable(name));
    for (const QString &name : unchanged)
        QCOMPARE(readBytes(dir.filePath(name)), fixtures.bytes[name]);
}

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
    QTest::newRow("and inside") << 1 << 307 << 150 << 255 << 255 << fore << back;
    QTest::newRow("xor across the right and bottom edges") << 2 << 1500 << 1200 << 255 << 255 << fore << back;
    QTest::newRow("cover at the origin") << 3 << 0 << 0 << 255 << 255 << fore << back;
    QTest::newRow("xor, both with transparency") << 2 << 8 << 22 << 90 << 170 << fore << back;
    // Large enough that the command line renders it in bands of rows on several threads.
    QTest::newRow("and, large, across band boundaries and the right edge")
        << 1 << 9000 << 4000 << 255 << 255 << QSize(700, 650) << QSize(1300, 1000);
    QTest::newRow("cover, large, transparent background")
        << 3 << 3000 << 2500 << 255 << 120 << QSize(700, 650) << QSize(1300, 1000);
}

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
    compositeCommand(CompositionSettings{qint16(posX), qint16(posY), qint16(mode)}, Picture1, Picture2, Picture3);
    const QString windowOut = dir.filePath(QStringLiteral("window.bmp"));
    QVERIFY(SavePicture(Picture3.Image(), windowOut));

    const char *modeName[] = {"", "and", "xor", "cover"};
    const Run run = runCli({fgName, bgName, "-o", "cli.bmp", "--twips", "--at",
                               QStringLiteral("%1,%2").arg(posX).arg(posY), "-m", modeName[mode], "-j", "8"},
        tmp.path());
    QCOMPARE(run.status, 0);
    const QByteArray windowBytes = readBytes(windowOut);
    QVERIFY(!windowBytes.isEmpty());
    QCOMPARE(readBytes(dir.filePath(QStringLiteral("cli.bmp"))), windowBytes);
}

void TstCli::progressOnTerminal_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("bar");

    QTest::newRow("several backgrounds: a bar")
        << QStringList{"--out-dir", "out", "fg.png", "bg.bmp", "bg2.png"} << true;
    QTest::newRow("several backgrounds, quiet: none")
        << QStringList{"-q", "--out-dir", "out", "fg.png", "bg.bmp", "bg2.png"} << false;
    QTest::newRow("one background: none") << QStringList{"fg.png", "bg.bmp", "-o", "out.bmp"} << false;
}

void TstCli::progressOnTerminal()
{
    QFETCH(QStringList, args);
    QFETCH(bool, bar);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeFixtures(QDir(tmp.path()));
    int status = -1;
    const QByteArray text = stderrOnTerminal(args, tmp.path(), &status);
    QCOMPARE(status, 0);
    if (bar)
        QVERIFY2(text.contains("2/2 [##############################]") && text.endsWith('\n'), text.constData());
    else
        QCOMPARE(text, QByteArray());
}

void TstCli::progressBarLine_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("line");

    QTest::newRow("nothing done yet") << 0 << 4 << qint64(0) << "0/4 [..............................]  --/s";
    QTest::newRow("a quarter in 2 s: 6 s left")
        << 1 << 4 << qint64(2000) << "1/4 [#######.......................]  0.50/s  0:06 left";
    QTest::newRow("fast, left rounded up, done padded")
        << 30 << 200 << qint64(1000) << " 30/200 [####..........................]  30.0/s  0:06 left";
    QTest::newRow("all done") << 200 << 200 << qint64(125000)
                              << "200/200 [##############################]  1.60/s  2:05 in all";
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
        cli::Reporter reporter(stream, 2, bar, [&now] { return now; });
        reporter.start();
        now += 1000;
        reporter.stepDone();
        reporter.error(QStringLiteral("cannot open background %1: 文件不存在").arg(cli::displayName("a\nb")));
        now += 1000;
        reporter.stepDone();
        reporter.finish();

        const QString text = QString::fromUtf8(stream.data());
        const QString error = QStringLiteral("picunite-cli: cannot open background 'a\\nb': 文件不存在\n");
        if (!bar) {
            QCOMPARE(text, error);
            continue;
        }
        const QString clear = QStringLiteral("\r\x1b[K");
        QVERIFY2(text.contains(clear + error + clear + cli::Reporter::barLine(1, 2, 1000)), qPrintable(text));
        QVERIFY2(text.endsWith(clear + cli::Reporter::barLine(2, 2, 2000) + QLatin1Char('\n')), qPrintable(text));
    }
}

QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
