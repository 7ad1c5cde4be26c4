// Decoding in confined processes: what a taken-over decoder can and cannot do, what becomes of
// the file it was reading, and that pictures and bands arrive as the decoders made them.

#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "imagefiles/sandbox/protocol.h"
#include "imagefiles/sandbox/sandbox.h"
#include "noise.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// A constant, not an #if round the test that reads it, so the body of outsideChecks() is compiled
// in either build and skipped at run time.
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// A file that cannot be opened gives the same empty array as an empty file. A caller that compares
// two results must first rule out emptiness, as outsideChecks() does, or two missing files would
// pass as equal.
QByteArray bytesOf(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held, and counts a short write as a failure. The file is closed on
// return, so a decoder process started next finds the bytes on disk and not in this process's
// buffer.
bool writeBytes(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Encodes in memory with Qt's writer for `format`. Where Qt has no such writer the result stays
// empty.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// The rows of escapesFailTheFile() carry their cause as text alone. Comparing with this text tells
// the test which id to expect.
QString outOfTimeText()
{
    return causes::decoderTimedOut().text();
}

// The reference for the confined reads: the bytes are loaded and decoded in the test's own
// process, by the overload that takes memory and not a file to open.
ReadResult readHere(const QString &fileName, const ReadOptions &options = {})
{
    // Held in a variable because readImage() is given a pointer into it, which has to stay valid
    // through the call.
    const QByteArray bytes = bytesOf(fileName);
    return readImage(
        {reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())}, fileName, options);
}

// A socket that a decoder would have to reach; whether anyone did.
class Listener
{
public:
    // Listens before a decoder is told to connect, so an attempt that got out would find someone
    // there. The socket does not block, which lets reached() answer at once when nobody came.
    explicit Listener(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // Copies one byte less than the field holds; `at` was zeroed, so the path keeps its
        // terminating null even when it fills the rest.
        std::strncpy(at.sun_path, QFile::encodeName(path).constData(), sizeof at.sun_path - 1);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~Listener() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    // Takes one waiting connection off the queue, so a second call answers for the next one. A
    // client that connected and has already gone still counts, because its connection waits in the
    // queue until it is accepted.
    bool reached() const
    {
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client >= 0)
            ::close(client);
        return client >= 0;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

} // namespace

class TstSandbox : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString good; // a PNG that any decoder reads
    // Decoded in this process, so it does not depend on the decoder processes it is used to judge.
    QImage goodPixels;

    QString path(const QString &name) const { return QDir(tmp.path()).filePath(name); }

    QByteArray standInAbi = "unset";

    // The stand-in decoder, its Landlock capped at `abi` ("": the kernel's own): the filter must
    // hold alone, as on kernels whose Landlock has no signal scoping (ABI 2: Debian 12's) or none.
    void useStandIn(const QByteArray &abi = {})
    {
        if (abi == standInAbi)
            return;
        if (abi.isEmpty())
            qunsetenv("PICUNITE_TEST_LANDLOCK_ABI");
        else
            qputenv("PICUNITE_TEST_LANDLOCK_ABI", abi);
        standInAbi = abi;
        sandbox::setDecoderProgram(QStringLiteral(PICUNITE_BIN_DIR "/picunite-decode-hostile"));
    }

    // A file that has the stand-in do `action` to `target`.
    QString hostileFile(const QString &action, const QString &target = {}, const QString &suffix = "png")
    {
        const QString name = path("hostile-" + action + "." + suffix);
        return writeBytes(name, ("HOSTILE " + action + " " + target + "\n").toUtf8()) ? name : QString();
    }

    // Whether a read of `good` still gives its pixels: nothing of an earlier file reached it.
    void goodStaysGood()
    {
        const ReadResult next = readImageFile(good);
        QVERIFY2(next, qPrintable(next.cause.text()));
        COMPARE_IMAGES(next.image, goodPixels);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        good = path("good.png");
        QVERIFY(writeBytes(good, encoded(test::noisyImage(61, 37, 5), "png")));
        goodPixels = readHere(good).image;
        QVERIFY(!goodPixels.isNull());
        useStandIn();
        const ReadResult first = readImageFile(good);
        QVERIFY2(first, qPrintable(first.cause.text()));
        QVERIFY(sandbox::inUse());
    }

    void escapesFailTheFile_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("needsMemoryLimit");
        QTest::addColumn<QByteArray>("abi");
        const QString failed = causes::decoderFailed().text();
        const QString outOfTime = outOfTimeText();
        const QString damaged = causes::damaged().text();
        struct Row
        {
            const char *name;
            const char *action;
            QString cause;
            bool needsMemoryLimit;
        };
        const Row rows[] = {
            {"open a file for writing", "open", failed, false},
            {"open a file for reading", "read", failed, false},
            {"connect a socket", "connect", failed, false},
            {"start a program", "exec", failed, false},
            {"start a process", "fork", failed, false},
            {"signal the program", "signal", failed, false},
            {"F_SETOWN, F_SETSIG and O_ASYNC on its socket", "fcntl", failed, false},
            {"lift its limits", "limits", failed, false},
            {"reserve 64 GiB", "reserve", damaged, true},
            {"start 3000 threads", "threads", damaged, false},
            {"answer for the next requests", "extra", failed, false},
            {"send descriptors", "descriptors", failed, false},
            {"announce its picture again and again", "spam", failed, false},
            {"crash", "crash", failed, false},
            {"endless loop", "loop", outOfTime, false},
            {"hang", "hang", outOfTime, false},
            {"allocation past the limit", "allocate", failed, true},
        };
        for (const QByteArray &abi : {QByteArray(), QByteArray("0")})
            for (const Row &row : rows)
                QTest::newRow(qPrintable(QString::fromLatin1(row.name) + (abi.isEmpty() ? "" : ", Landlock ABI 0")))
                    << row.action << row.cause << row.needsMemoryLimit << abi;
        QTest::newRow("F_SETOWN, Landlock ABI 2 (no signal scoping)") << "fcntl" << failed << false << QByteArray("2");
    }

    // Each attempt fails, the file's read fails with the decoder's cause, and the next file is
    // read as ever by a process that replaced the failed one.
    void escapesFailTheFile()
    {
        QFETCH(QString, action);
        QFETCH(QString, cause);
        QFETCH(bool, needsMemoryLimit);
        QFETCH(QByteArray, abi);
        useStandIn(abi);
        if (!(sandbox::confinement() & sandbox::ConfinedSeccomp) && !readImageFile(good))
            QSKIP("the kernel refuses the confinement here");
        if (needsMemoryLimit && !(sandbox::confinement() & sandbox::ConfinedMemory))
            QSKIP("no address-space limit in a sanitizer build");
        const QString row = action + (abi.isEmpty() ? QString() : "-abi" + QString::fromLatin1(abi));
        const QString mark = path("escaped-" + row);
        Listener listener(path("listening-" + row));
        QVERIFY(listener.ok());
        // A process of the user's that the decoder would have the kernel kill.
        QProcess bystander;
        bystander.start("sleep", {"60"});
        QVERIFY(bystander.waitForStarted());
        QString target = action == "connect" ? path("listening-" + row) : mark;
        if (action == "read")
            target = good;
        if (action == "signal")
            target = QString::number(::getpid()); // SIGTERM would end this test
        if (action == "fcntl")
            target = QString::number(bystander.processId());
        const QString hostile = hostileFile(action, target);

        ReadOptions small;
        small.limits = {256, 256 * 256}; // a CPU budget of the floor: the loop ends in seconds
        const ReadResult read = readImageFile(hostile, small);
        QVERIFY(!read);
        QCOMPARE(read.cause.text(), cause);
        QVERIFY(!QFile::exists(mark));
        QVERIFY(!listener.reached());
        goodStaysGood(); // and the parent's writes reach no signal to the bystander
        QCOMPARE(bystander.state(), QProcess::Running);
        bystander.kill();
        bystander.waitForFinished();
    }

    // A file that looks normal for itself and stays to tamper with every later one, and one that
    // queues answers for the next requests: each later file is decoded as if they had never been.
    void laterFilesAreTheirOwn_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("abi");
        for (const QByteArray &abi : {QByteArray(), QByteArray("0")}) {
            const QString at = abi.isEmpty() ? QString() : QStringLiteral(", Landlock ABI 0");
            QTest::newRow(qPrintable("a resident tamperer" + at)) << "resident" << abi;
            QTest::newRow(qPrintable("extra answers" + at)) << "extra" << abi;
        }
    }

    void laterFilesAreTheirOwn()
    {
        QFETCH(QString, action);
        QFETCH(QByteArray, abi);
        useStandIn(abi);
        const QString jpeg = path("later.jpg");
        QVERIFY(writeBytes(jpeg, encoded(test::noisyImage(300, 200, 8), "jpg")));
        const ReadResult here = readHere(jpeg);
        QVERIFY(here);
        const QString hostile = hostileFile(action);
        for (int i = 0; i < 3; ++i) {
            readImageFile(hostile);
            const ReadResult later = readImageFile(jpeg);
            QVERIFY2(later, qPrintable(later.cause.text()));
            COMPARE_IMAGES(later.image, here.image);
            goodStaysGood();
        }
    }

    // Descriptors a decoder sends, and those of each request, are closed: a long batch of
    // hostile and innocent files leaves the program with the descriptors it had.
    void descriptorsDoNotPileUp_data()
    {
        QTest::addColumn<QByteArray>("abi");
        QTest::newRow("Landlock of the kernel") << QByteArray();
        QTest::newRow("Landlock ABI 0") << QByteArray("0");
    }

    void descriptorsDoNotPileUp()
    {
        QFETCH(QByteArray, abi);
        useStandIn(abi);
        goodStaysGood(); // the template is up
        const auto open = [] { return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size(); };
        const qsizetype before = open();
        const QString hostile = hostileFile("descriptors");
        for (int i = 0; i < 60; ++i) {
            QCOMPARE(readImageFile(hostile).cause.id(), Cause::DecoderFailed);
            goodStaysGood();
        }
        QCOMPARE(open(), before);
    }

    // A decoder's words reach the user as data: no control or direction characters, bounded.
    void decoderWordsAreData_data()
    {
        QTest::addColumn<QByteArray>("abi");
        QTest::newRow("Landlock of the kernel") << QByteArray();
        QTest::newRow("Landlock ABI 0") << QByteArray("0");
    }

    void decoderWordsAreData()
    {
        QFETCH(QByteArray, abi);
        useStandIn(abi);
        const ReadResult read = readImageFile(hostileFile("escape"));
        QVERIFY(!read);
        QCOMPARE(read.cause.id(), Cause::TooLarge); // its identity, which carries words
        QVERIFY2(read.cause.text().contains("all jobs written"), qPrintable(read.cause.text()));
        for (const QChar c : read.cause.text())
            QVERIFY2(c.category() != QChar::Other_Control && c.category() != QChar::Other_Format,
                qPrintable(QString::number(c.unicode(), 16)));
        QVERIFY(read.cause.text().size() <= 240);
    }

    // With descriptors running out at every step of a request (the file, the sockets, the
    // memory), a hostile file fails, and is never decoded here, where it could write a file.
    void descriptorsRunningOutFailClosed()
    {
        useStandIn();
        goodStaysGood(); // the template is up
        const QString mark = path("escaped-out-of-descriptors");
        const QString hostile = hostileFile("open", mark, "jpg");
        const auto open = [] { return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size(); };
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
        for (int spare = 0; spare < 8; ++spare) {
            const rlimit tight{rlim_t(open() + spare), before.rlim_max};
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
            const ReadResult read = readImageFile(hostile);
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &before) == 0);
            QVERIFY(!read);
            QVERIFY2(!read.cause.isEmpty(), qPrintable(QString::number(spare)));
            QVERIFY(!QFile::exists(mark));
        }
        goodStaysGood();
    }

    // Metadata comes across with the picture when asked, and with a band source; a block past its
    // cap is dropped, and the picture kept.
    void metadataComesAcross()
    {
        useStandIn();
        ReadOptions asked;
        asked.metadata = true;
        const QString whole = hostileFile("metadata");
        const ReadResult read = readImageFile(whole, asked);
        QVERIFY2(read, qPrintable(read.cause.text()));
        QCOMPARE(read.metadata.exif, QByteArray("MM\0*") + QByteArray(5000, 'e'));
        QVERIFY(read.metadata.icc.isEmpty());
        QCOMPARE(read.metadata.xmp, QByteArray("<x:xmpmeta/>"));
        QVERIFY(readImageFile(whole).metadata.isEmpty()); // not asked

        RowSourceOpen opened = openRowSource(hostileFile("metadata", {}, "bmp"), StreamLimits);
        QVERIFY2(opened.source, qPrintable(opened.cause.text()));
        QCOMPARE(opened.source->metadata().exif, QByteArray("II*\0") + QByteArray(300, 'x'));
        QVERIFY(opened.source->metadata().xmp.isEmpty());
    }

    // A decoder that cannot be had fails the file, with its own cause: nothing is decoded here.
    void noDecoderFailsTheFile_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("cause");
        QTest::newRow("not installed") << "/nonexistent/picunite-decode" << int(Cause::DecoderMissing);
        QTest::newRow("ends at once") << "/bin/false" << int(Cause::DecoderNotStarted);
        QTest::newRow("not a program") << "/dev/null" << int(Cause::DecoderMissing);
    }

    void noDecoderFailsTheFile()
    {
        QFETCH(QString, program);
        QFETCH(int, cause);
        sandbox::setDecoderProgram(program);
        standInAbi = "unset";
        const ReadResult read = readImageFile(good);
        QVERIFY(!read);
        QCOMPARE(int(read.cause.id()), cause);
        if (cause == Cause::DecoderMissing)
            QVERIFY2(read.cause.text().contains("PICUNITE_SANDBOX=off"), qPrintable(read.cause.text()));
        QVERIFY(sandbox::inUse());
        RowSourceOpen rows = openRowSource(good, StreamLimits);
        QVERIFY(!rows.source);
        QCOMPARE(int(rows.cause.id()), cause);
        useStandIn();
        goodStaysGood();
    }

    // The same, through a band source: a decoder that misbehaves after its first band.
    void escapesFailTheBands_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("abi");
        QTest::addColumn<int>("cause");
        for (const QByteArray &abi : {QByteArray(), QByteArray("0")}) {
            const QString at = abi.isEmpty() ? QString() : QStringLiteral(", Landlock ABI 0");
            QTest::newRow(qPrintable("crash" + at)) << "crash" << abi << int(Cause::DecoderFailed);
            QTest::newRow(qPrintable("open a file" + at)) << "open" << abi << int(Cause::DecoderFailed);
            QTest::newRow(qPrintable("start a program" + at)) << "exec" << abi << int(Cause::DecoderFailed);
            // A band a second, each well within a band's time: the picture's own time ends it.
            QTest::newRow(qPrintable("trickled bands" + at)) << "trickle" << abi << int(Cause::DecoderTimedOut);
        }
    }

    void escapesFailTheBands()
    {
        QFETCH(QString, action);
        QFETCH(QByteArray, abi);
        QFETCH(int, cause);
        useStandIn(abi);
        const QString mark = path("escaped-rows-" + action);
        const QString hostile = hostileFile(action, mark, "bmp");
        RowSourceOpen opened = openRowSource(hostile, StreamLimits);
        QVERIFY2(opened.source, qPrintable(opened.cause.text()));
        RowSource &rows = *opened.source;
        QByteArray band(qsizetype(rows.width()) * 4 * 16, '\0');
        bool failed = false;
        for (int y = 0; y < rows.height() && !failed; y += 16)
            failed = !rows.read(reinterpret_cast<uchar *>(band.data()), rows.width() * 4, 16);
        QVERIFY(failed);
        QCOMPARE(int(rows.cause().id()), cause);
        QVERIFY(!QFile::exists(mark));
        opened.source.reset();
        goodStaysGood();
    }

    void bandsAsInProcess_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("size");
        // Rows asked for in one read. In the first row a line takes 700 * 4 = 2800 bytes, so 2 MiB
        // hold 748 of them; reads of 37 rows start at 740 and run to 776, across that edge.
        QTest::addColumn<int>("step");
        // Bands of 2 MiB: several of them, read in steps that straddle their edges.
        QTest::newRow("bmp, several bands, odd steps") << "bmp" << QSize(700, 2500) << 37;
        // One line is 600000 * 4 = 2,400,000 bytes, more than the 2,097,152 of a band.
        QTest::newRow("png, one row a band") << "png" << QSize(600000, 3) << 1;
        // A line of 6000 bytes puts 349 rows into 2 MiB, so a read of 500 must draw on two bands
        // or more.
        QTest::newRow("jpeg, steps larger than a band") << "jpg" << QSize(1500, 1200) << 500;
        QTest::newRow("tiff") << "tif" << QSize(333, 4000) << 64;
    }

    // Row for row what the band reader gives in this process.
    void bandsAsInProcess()
    {
        QFETCH(QString, format);
        QFETCH(QSize, size);
        QFETCH(int, step);
        const QString name = path("bands." + format);
        QVERIFY(writeBytes(name, encoded(test::noisyImage(size.width(), size.height(), 3), format.toLatin1())));
        const QByteArray bytes = bytesOf(name);
        RowSourceOpen confined = openRowSource(name, StreamLimits);
        RowSourceOpen here = openRowSource(
            {reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())}, StreamLimits);
        QVERIFY2(confined.source && here.source, qPrintable(confined.cause.text() + here.cause.text()));
        QCOMPARE(confined.source->width(), here.source->width());
        QCOMPARE(confined.source->height(), here.source->height());
        QCOMPARE(confined.source->hasAlpha(), here.source->hasAlpha());
        const qsizetype stride = qsizetype(size.width()) * 4 + 12; // rows apart by more than their width
        QByteArray a(stride * step, '\0'), b(stride * step, '\0');
        for (int y = 0; y < size.height(); y += step) {
            const int count = std::min(step, size.height() - y);
            QVERIFY(confined.source->read(reinterpret_cast<uchar *>(a.data()), stride, count));
            QVERIFY(here.source->read(reinterpret_cast<uchar *>(b.data()), stride, count));
            for (int row = 0; row < count; ++row)
                QVERIFY2(std::memcmp(
                             a.constData() + stride * row, b.constData() + stride * row, std::size_t(size.width()) * 4)
                        == 0,
                    qPrintable(QStringLiteral("row %1").arg(y + row)));
        }
        // Nothing past the end, and no waiting for it.
        QVERIFY(!confined.source->read(reinterpret_cast<uchar *>(a.data()), stride, 1));
        QCOMPARE(confined.source->cause(), causes::truncated());
    }

    void picturesAsInProcess_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("size");
        // Small pictures come through the process's arena and are copied out; larger ones are
        // decoded into memory of their own and used in place.
        QTest::newRow("png, small: the arena") << "png" << QSize(61, 37);
        QTest::newRow("png, large: its own memory") << "png" << QSize(1500, 900);
        QTest::newRow("jpeg, large") << "jpg" << QSize(1300, 1100);
        QTest::newRow("bmp, large") << "bmp" << QSize(1200, 1000);
        QTest::newRow("tiff, large, copied over") << "tif" << QSize(1100, 1000);
        // Moved on from a process without the module to one with it.
        QTest::newRow("avif, by a process with the module") << "avif" << QSize(640, 480);
    }

    // The same pixels as in this process; a copy made from the picture is the program's own.
    void picturesAsInProcess()
    {
        QFETCH(QString, format);
        QFETCH(QSize, size);
        const QString name = path("whole." + format);
        const QImage pixels = test::noisyImage(size.width(), size.height(), 9);
        if (format == "avif") {
            QVERIFY(writeBytes(path("whole-avif.png"), encoded(pixels, "png")));
            QProcess encoder;
            encoder.setStandardOutputFile(QProcess::nullDevice());
            encoder.start("avifenc", {"-l", "-s", "10", path("whole-avif.png"), name});
            QVERIFY(encoder.waitForFinished(60000) && encoder.exitCode() == 0);
        } else {
            QVERIFY(writeBytes(name, encoded(pixels, format.toLatin1())));
        }
        const ReadResult here = readHere(name);
        const ReadResult read = readImageFile(name);
        QVERIFY2(read && here, qPrintable(read.cause.text() + here.cause.text()));
        COMPARE_IMAGES(read.image, here.image);
        QImage copy = read.image;
        copy.setPixel(0, 0, ~read.image.pixel(0, 0));
        COMPARE_IMAGES(read.image, here.image);
    }

    // The messages are matched in English, which is why run() takes the language variables out of
    // the environment.
    void outsideChecks_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("message");
        for (const char *action : {"open", "connect", "exec", "crash"})
            QTest::newRow(action) << action << "the decoder failed on this file (it may be malicious)";
        QTest::newRow("loop") << "loop"
                              << "the decoder ran out of time on this file (it may be malicious)";
    }

    // A decoding library taken over, preloaded into picunite-cli for a batch: nothing escapes,
    // the file it was decoding fails by name, every other job is written exactly as without it,
    // and the run ends.
    void outsideChecks()
    {
        QFETCH(QString, action);
        QFETCH(QString, message);
        if (Sanitized)
            QSKIP("a library preloaded before the sanitizer's runtime stops the program");
        if (!(sandbox::confinement() & sandbox::ConfinedSeccomp))
            QSKIP("the kernel refuses the confinement here");
        if (action == "loop")
            QSKIP("a full-size CPU budget: run by hand (PICUNITE_HOSTILE=loop)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDir at(dir.path());
        const QImage background = test::noisyImage(90, 70, 1);
        QVERIFY(writeBytes(at.filePath("fg.png"), encoded(test::noisyImage(20, 10, 2), "png")));
        QVERIFY(writeBytes(at.filePath("hostile.jpg"), encoded(test::noisyImage(30, 20, 4), "jpg")));
        for (int i = 0; i < 6; ++i)
            QVERIFY(writeBytes(
                at.filePath(QStringLiteral("bg%1.png").arg(i)), encoded(test::noisyImage(90, 70, 10 + i), "png")));
        // Two lists of the same seven jobs, differing in the output folder alone, so the results
        // of the two runs can be compared file by file.
        for (const char *outDir : {"normal", "hostile"}) {
            QString list;
            // For i = 2 and "normal" the line reads fg.png, bg2.png, normal/out2.bmp, xor and
            // 14,3, parted by tabs. The shifting offset makes the outputs differ, so results
            // swapped between jobs would be noticed.
            for (int i = 0; i < 6; ++i)
                list += QStringLiteral("fg.png\tbg%1.png\t%2/out%1.bmp\txor\t%3,3\n").arg(i).arg(outDir).arg(i * 7);
            list += QStringLiteral("hostile.jpg\tbg0.png\t%1/out-hostile.bmp\n").arg(outDir);
            QVERIFY(at.mkpath(outDir));
            QVERIFY(writeBytes(at.filePath(QStringLiteral("%1.tsv").arg(outDir)), list.toUtf8()));
        }

        // Runs the batch in the temporary folder, where the relative names in the lists resolve,
        // and gives back the exit code with what was written to standard error.
        auto run = [&](const QString &outDir, bool hostile) {
            QProcess cli;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
                environment.remove(QString::fromLatin1(name));
            if (hostile) {
                environment.insert("LD_PRELOAD", PICUNITE_BIN_DIR "/libpicunite-hostile-jpeg.so");
                environment.insert("PICUNITE_HOSTILE", action);
                environment.insert(
                    "PICUNITE_HOSTILE_TARGET", action == "connect" ? at.filePath("listening") : at.filePath("escaped"));
            }
            cli.setProcessEnvironment(environment);
            cli.setWorkingDirectory(dir.path());
            cli.start(PICUNITE_BIN_DIR "/picunite-cli",
                {"--jobs-file", outDir + ".tsv", "-j", "3", "--report", outDir + "/report.jsonl"});
            cli.waitForFinished(120000);
            return std::pair(cli.exitCode(), QString::fromUtf8(cli.readAllStandardError()));
        };
        Listener listener(at.filePath("listening"));
        QVERIFY(listener.ok());
        // The run without the preloaded library comes first and must end with 0. That shows
        // hostile.jpg to be a good picture in itself, so its failure in the second run is the
        // library's doing.
        const auto [normalStatus, normalErrors] = run("normal", false);
        QCOMPARE(normalStatus, 0);
        const auto [status, errors] = run("hostile", true);
        QCOMPARE(status, 1);
        QVERIFY2(errors.contains("hostile.jpg") && errors.contains(message), qPrintable(errors));
        QVERIFY(!QFile::exists(at.filePath("escaped")));
        QVERIFY(!listener.reached());
        QVERIFY(!QFile::exists(at.filePath("hostile/out-hostile.bmp")));
        // The report names the cause by its identity.
        const QByteArray report = bytesOf(at.filePath("hostile/report.jsonl"));
        QVERIFY2(
            report.contains(action == "loop" ? "\"decoder_timed_out\"" : "\"decoder_failed\""), report.constData());
        for (int i = 0; i < 6; ++i) {
            const QString out = QStringLiteral("/out%1.bmp").arg(i);
            const QByteArray expected = bytesOf(dir.path() + "/normal" + out);
            // An output missing from both runs would give two empty arrays, which compare equal.
            QVERIFY(!expected.isEmpty());
            QCOMPARE(bytesOf(dir.path() + "/hostile" + out), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TstSandbox)
#include "tst_sandbox.moc"
