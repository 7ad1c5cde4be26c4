// The file commands on pane models: what the shared dialog is shown, what loading takes and refuses,
// what saving writes and what a failed save leaves behind.

#include "files/filecommands.h"
#include "files/filedialog.h"
#include "picturebox/picturebox.h"
#include "picturebox/picturefile.h"
#include "testsupport.h"

// tst_files links picunite_files alone; the composite command is compiled in from its source until
// the test links picunite_composition as well.
#include "composition/commands.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <future>
#include <sys/stat.h>
#include <sys/types.h>

using namespace picunite;

namespace {

const QString OpenTitle = QStringLiteral("打开");
const QString SaveTitle = QStringLiteral("保存");
// Description and pattern, separated by a bar; nameFilters() shows how such a string becomes a Qt
// name filter.
const QString BitmapFilter = QStringLiteral("位图文件(*.bmp)|*.bmp");

// The three panes as the window's design makes them: Picture3 does not take its picture's size.
const PictureBox::Settings Picture1Design{3225, 3120, true, false};
// The values are positional: width and height in twips, then autoSize, then autoRedraw.
const PictureBox::Settings Picture2Design{5175, 4335, true, false};
const PictureBox::Settings Picture3Design{5295, 3375, false, true};

// Unscoped, so that it converts to the int that the badInput table stores.
enum Outcome { Loads, Refused };

// A file that cannot be opened gives an empty array, the same as an empty file. Tests rely on this
// to compare a path before and after a command even when nothing exists there.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from the function they stand in, which is why this returns void. A
// failure here marks the test as failed but does not stop the caller.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Encodes in memory, so that badInput_data can cut the bytes short before they reach the disk.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

// Every name in a folder, hidden ones included: a left-over temporary file shows here.
QStringList folderEntries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Decodes a saved file as a BMP, whatever its name.
QImage readBmp(const QString &path)
{
    // Naming the format keeps the reader from going by the suffix. The conversion matters because
    // QImage equality also compares pixel formats; a failed read gives a null image, which matches
    // no expected picture.
    QImageReader reader(path, "bmp");
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// Tests for the block of common Chinese characters, U+4E00 to U+9FFF. badInput uses it to see that
// a warning gives a reason in words after the file name.
bool hasHan(QStringView text)
{
    return std::any_of(
        text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

using test::expectedComposite;

} // namespace

// Tests drive the real commands through a CommonDialog whose chooser is scripted: an answer is
// queued, the command runs, and then panes, files and warnings are compared. Fixtures are written
// once, while init() and cleanup() give each test row a new scratch folder, dialog and set of
// panes.
class TestFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir m_fixtures; // pictures shared by all tests, never written by a command
    // Exists just between init() and cleanup(), so functions that build test tables cannot use it.
    std::unique_ptr<QTemporaryDir> m_scratch;
    // Set while a small file system is mounted inside the scratch folder; empty otherwise.
    // cleanup() unmounts what it names.
    QString m_mounted;

    // Declared before the dialog that is built on it, so at destruction the dialog goes first.
    std::unique_ptr<test::ScriptedChooser> chooser;
    std::unique_ptr<CommonDialog> dialog;
    std::unique_ptr<PictureBox> picture1, picture2, picture3;
    QStringList warnings;
    // Collects warnings in the member list, so that a test can check both their number and their
    // text. The second callback, which reports busy and idle, stays empty here;
    // loadReadsOffThisThread supplies one.
    CommandFeedback feedback{[this](const QString &message) { warnings << message; }, {}};

    QString fixture(const QString &name) const { return m_fixtures.filePath(name); }
    QString scratch(const QString &name) const { return m_scratch->filePath(name); }

    // The format is given explicitly because PNG is lossless: the tests compare loaded pixels
    // exactly with the generated image.
    static void writePicture(const QString &path, const QImage &image) { QVERIFY(image.save(path, "PNG")); }

    // The answer has to be queued first, since the chooser is asked while loadCommand runs. When
    // the command returns, the pane already has its picture or the warning is in the list.
    void load(PictureBox &pane, const QString &path)
    {
        chooser->answer(path);
        loadCommand(*dialog, pane, feedback);
    }

    // Saving always takes Picture3, the result pane. What ends up in the file depends on the
    // composite and clear commands run before it.
    void save(const QString &path)
    {
        chooser->answer(path);
        saveCommand(*dialog, *picture3, feedback);
    }

    // The same size and seed give the same pixels, so tests can rebuild the expected picture
    // instead of reading the fixture back.
    static QImage foreground() { return test::noisyImage(7, 5, 1); }
    static QImage background() { return test::noisyImage(11, 9, 2); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixtures.isValid());
        writePicture(fixture("fore.png"), foreground());
        writePicture(fixture("back.png"), background());
        writePicture(fixture("wide.png"), test::noisyImage(20, 10, 3));
        writePicture(fixture("tall.png"), test::noisyImage(7, 30, 4));
    }

    // Runs before each test row, not once per function, so rows cannot see each other's files,
    // dialog settings or warnings.
    void init()
    {
        m_scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(m_scratch->isValid());
        chooser = std::make_unique<test::ScriptedChooser>();
        dialog = std::make_unique<CommonDialog>(*chooser);
        picture1 = std::make_unique<PictureBox>(Picture1Design);
        picture2 = std::make_unique<PictureBox>(Picture2Design);
        picture3 = std::make_unique<PictureBox>(Picture3Design);
        warnings.clear();
    }

    void cleanup()
    {
        // The unmount has to come before the folder is deleted, because a mount point in use
        // cannot be removed. cleanup() also runs after a failed or skipped row, so the mount does
        // not outlive it.
        if (!m_mounted.isEmpty()) {
            QProcess::execute(QStringLiteral("umount"), {m_mounted});
            m_mounted.clear();
        }
        m_scratch.reset();
    }

    void dialogSettingsFollowEachCommand()
    {
        const QString out = scratch("out.bmp");
        load(*picture1, fixture("fore.png"));
        save(out);
        // An empty answer stands for a cancelled dialog.
        chooser->answer(std::nullopt);
        loadCommand(*dialog, *picture2, feedback);

        // The open dialog after a save still shows the bitmap filter: only saving sets one.
        const struct
        {
            // What the chooser is handed at each of the three commands. FileName is always the
            // previous choice: empty at first, then fore.png when saving, then the saved file when
            // loading again.
            bool save;
            QString title, filter, fileName;
        } expected[] = {
            {false, OpenTitle, QString(), QString()},
            {true, SaveTitle, BitmapFilter, fixture("fore.png")},
            {false, OpenTitle, BitmapFilter, out},
        };
        // Checked before the loop, which would otherwise index past the end of the list.
        QCOMPARE(chooser->shown.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const auto &shown = chooser->shown[i];
            QCOMPARE(shown.save, expected[i].save);
            QCOMPARE(shown.settings.DialogTitle, expected[i].title);
            QCOMPARE(shown.settings.Filter, expected[i].filter);
            QCOMPARE(shown.settings.FileName, expected[i].fileName);
        }
        // The third dialog was cancelled, so the name of the save before it stays.
        QCOMPARE(dialog->settings.FileName, out);
        QVERIFY(warnings.isEmpty());
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<bool>("earlierChoice");
        QTest::newRow("load, first use") << false << false;
        QTest::newRow("load, after a load") << false << true;
        QTest::newRow("save, first use") << true << false;
        QTest::newRow("save, after a save") << true << true;
    }

    void cancelChangesNothing()
    {
        QFETCH(bool, saving);
        QFETCH(bool, earlierChoice);
        const QString out = scratch("out.bmp");
        if (earlierChoice) {
            if (saving)
                save(out);
            else
                load(*picture1, fixture("fore.png"));
            // What a second save would write differs from the first.
            picture2->setPicture(makePicture(background()));
            // Positional PosX, PosY and UniteMode, here cover at the origin. In the save row
            // Picture1 is empty, so nothing is painted, but Picture3 now holds the 11 x 9
            // background instead of the blank pane the first save wrote.
            compositeCommand({0, 0, 3}, *picture1, *picture2, *picture3);
        }
        const FileDialogSettings settingsBefore = dialog->settings;
        const PictureRef pictureBefore = picture1->Picture();
        const QSizeF sizeBefore(picture1->Width(), picture1->Height());
        const QStringList entriesBefore = folderEntries(m_scratch->path());
        // Empty in the rows where nothing was saved. The comparison at the end then also requires
        // that no content has appeared.
        const QByteArray outBefore = fileBytes(out);

        chooser->answer(std::nullopt);
        if (saving)
            saveCommand(*dialog, *picture3, feedback);
        else
            loadCommand(*dialog, *picture1, feedback);

        QCOMPARE(chooser->shown.last().save, saving);
        QCOMPARE(dialog->settings.FileName, settingsBefore.FileName);
        QCOMPARE(picture1->Picture(), pictureBefore);
        QCOMPARE(QSizeF(picture1->Width(), picture1->Height()), sizeBefore);
        QCOMPARE(folderEntries(m_scratch->path()), entriesBefore);
        QCOMPARE(fileBytes(out), outBefore);
        QCOMPARE(warnings, QStringList());
    }

    void panesTakeEachPictureAndItsSize()
    {
        // One file into both panes: each pane its own picture object, the same pixels.
        load(*picture1, fixture("wide.png"));
        load(*picture2, fixture("wide.png"));
        QVERIFY(picture1->Picture() && picture2->Picture());
        // Loading the same path twice must not hand both panes one shared picture object.
        QVERIFY(picture1->Picture() != picture2->Picture());
        QCOMPARE(picture1->Picture()->image(), picture2->Picture()->image());
        QCOMPARE(picture1->Picture()->image(), test::noisyImage(20, 10, 3));
        // Outer size in twips: 20 pixels plus 4 for the frame, times 15, is 360.
        QCOMPARE(picture1->Width(), float((20 + 4) * 15));
        QCOMPARE(picture1->Height(), float((10 + 4) * 15));

        // A picture of another size: the pane's outer size is the picture's plus the frame.
        load(*picture1, fixture("tall.png"));
        QCOMPARE(picture1->Picture()->image(), test::noisyImage(7, 30, 4));
        QCOMPARE(picture1->Width(), float((7 + 4) * 15));
        QCOMPARE(picture1->Height(), float((30 + 4) * 15));
        // The drawing area is the pane without its frame, so it equals the picture's size.
        // Picture2 must still have the size of its own picture.
        QCOMPARE(picture1->drawingArea(), QSize(7, 30));
        QCOMPARE(picture2->drawingArea(), QSize(20, 10));
        QCOMPARE(warnings, QStringList());
    }

    // The chosen file is read on the load thread while this thread runs its events; a second
    // command meanwhile shows no dialog and loads nothing; the pane takes the picture at the end,
    // and busy() frames the read.
    void loadReadsOffThisThread()
    {
        QStringList events;
        const CommandFeedback framed{[&](const QString &message) { events << "warn " + message; },
            [&](bool working) { events << (working ? "busy" : "idle"); }};
        const QImage picture = test::noisyImage(6, 4, 9);
        bool offThread = false;
        // Stands in for the file reader. It holds the load open until the main thread has handled
        // a posted event, so a loadCommand that blocked the main thread without running events
        // would hang here instead of passing.
        const PictureLoader heldOpen = [&](const QString &fileName) {
            offThread = QThread::currentThread() != QCoreApplication::instance()->thread();
            std::promise<void> looked;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    events << "events run";
                    // A second load while the first is running. No answer is queued for it, and it
                    // must return before asking the chooser: it adds no entry to the shown list
                    // and no second "busy" to the events.
                    loadCommand(*dialog, *picture2, framed);
                    looked.set_value();
                },
                Qt::QueuedConnection);
            // Waits just when really on another thread. On the main thread the wait would block
            // the very event it waits for, so the test goes on and fails at the offThread check
            // instead.
            if (offThread)
                looked.get_future().wait();
            // Gives a picture for the chosen name alone, which also checks that the path reaches
            // the loader unchanged.
            return LoadResult{fileName == "chosen.png" ? makePicture(picture) : nullptr, {}};
        };
        chooser->answer(QStringLiteral("chosen.png"));
        loadCommand(*dialog, *picture1, framed, heldOpen);
        QVERIFY(offThread);
        // The order is the point: busy comes before the read, events are handled during it, and
        // idle follows once.
        QCOMPARE(events, (QStringList{"busy", "events run", "idle"}));
        QCOMPARE(chooser->shown.size(), 1);
        QCOMPARE(picture1->Picture()->image(), picture);
        QVERIFY(!picture2->Picture());
    }

    void newBackgroundAfterCompositeKeepsResult()
    {
        load(*picture1, fixture("fore.png"));
        load(*picture2, fixture("back.png"));
        compositeCommand({0, 0, 3}, *picture1, *picture2, *picture3);
        // A deep copy, so that later painting in the pane cannot change the reference image as
        // well.
        const QImage result = picture3->Image().copy();
        QCOMPARE(result, expectedComposite(background(), foreground(), {0, 0}, 3));

        load(*picture2, fixture("tall.png"));
        QCOMPARE(picture3->Image(), result);
        // The file must hold the composite on the old background, although Picture2 already shows
        // another picture.
        save(scratch("out.bmp"));
        QCOMPARE(readBmp(scratch("out.bmp")), result);
        QCOMPARE(warnings, QStringList());
    }

    void saveWritesThePlainPane_data()
    {
        QTest::addColumn<bool>("clearedComposite");
        QTest::addColumn<QImage>("expected");
        // Picture3's design: 5295 x 3375 twips = 353 x 225 pixels outside, 349 x 221 inside the frame.
        QTest::newRow("nothing composited yet: back colour") << false << test::solidImage(349, 221, 0xFFF0F0F0u);
        // Clearing removes the XOR painting but not the background picture, so the saved image is
        // 11 x 9 and not the pane's design size.
        QTest::newRow("cleared after a composite: the background") << true << background();
    }

    void saveWritesThePlainPane()
    {
        QFETCH(bool, clearedComposite);
        QFETCH(QImage, expected);
        if (clearedComposite) {
            load(*picture1, fixture("fore.png"));
            load(*picture2, fixture("back.png"));
            compositeCommand({0, 0, 2}, *picture1, *picture2, *picture3);
            clearCommand(*picture3);
        }
        save(scratch("out.bmp"));
        QVERIFY(test::isBmp24(fileBytes(scratch("out.bmp")), expected.size()));
        QCOMPARE(readBmp(scratch("out.bmp")), expected);
        QCOMPARE(warnings, QStringList());
    }

    void saveWritesBmpWhateverTheName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("bmp") << "result.bmp";
        QTest::newRow("no suffix") << "result";
        // A writer that went by the suffix would produce a PNG here and a JPEG in the next row.
        QTest::newRow("png suffix") << "result.png";
        QTest::newRow("upper-case jpeg suffix") << "result.JPG";
        QTest::newRow("bmp then another suffix") << "result.bmp.txt";
    }

    void saveWritesBmpWhateverTheName()
    {
        QFETCH(QString, name);
        load(*picture1, fixture("fore.png"));
        load(*picture2, fixture("back.png"));
        compositeCommand({0, 0, 1}, *picture1, *picture2, *picture3);
        save(scratch(name));
        // The exact listing shows two things at once: no suffix was added to the chosen name, and
        // no temporary file was left beside it.
        QCOMPARE(folderEntries(m_scratch->path()), QStringList{name});
        QVERIFY(test::isBmp24(fileBytes(scratch(name)), background().size()));
        QCOMPARE(readBmp(scratch(name)), expectedComposite(background(), foreground(), {0, 0}, 1));
        QCOMPARE(warnings, QStringList());
    }

    void saveTwiceReplacesTheFirst()
    {
        // The first save writes the blank pane, 349 x 221 pixels or about 230 kB. The second
        // picture is 11 x 9 and needs under 400 bytes, so the old, much longer content has to be
        // replaced and not just overwritten from the start.
        save(scratch("out.bmp"));
        load(*picture1, fixture("fore.png"));
        load(*picture2, fixture("back.png"));
        compositeCommand({0, 0, 2}, *picture1, *picture2, *picture3);
        save(scratch("out.bmp"));
        QCOMPARE(folderEntries(m_scratch->path()), QStringList{"out.bmp"});
        QVERIFY(test::isBmp24(fileBytes(scratch("out.bmp")), background().size()));
        QCOMPARE(readBmp(scratch("out.bmp")), expectedComposite(background(), foreground(), {0, 0}, 2));
        QCOMPARE(warnings, QStringList());
    }

    void badInput_data()
    {
        QTest::addColumn<QString>("path");
        // Holds an Outcome as int, a type that test tables know without a metatype declaration.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QImage>("picture"); // what a row that loads must give

        // Qt Test calls this function before init(), when there is no scratch folder, so the files
        // go into a subfolder of the fixtures.
        const QString dir = m_fixtures.path() + QStringLiteral("/bad");
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/folder")));
        const auto at = [&](const QString &name) { return dir + QLatin1Char('/') + name; };

        const QByteArray png = encoded(test::noisyImage(40, 30, 5), "png");
        const QByteArray bmp = encoded(test::noisyImage(40, 30, 6), "bmp");

        writeBytes(at("empty.bmp"), {});
        writeBytes(at("text.png"), "not a picture at all\n");
        // Half of the file still has a valid header, so the fault shows only while decoding. The
        // load must be refused rather than give a partly filled picture.
        writeBytes(at("short.png"), png.left(png.size() / 2));
        writeBytes(at("short.bmp"), bmp.left(bmp.size() / 2));

        // A bitmap header claiming 100000 x 100000 pixels at 24 bits, followed by a few bytes only.
        QByteArray huge(54 + 16, '\0');
        huge[0] = 'B';
        huge[1] = 'M';
        // Little-endian header fields: the file size at offset 2, the start of the pixels at 10
        // (14 + 40 = 54 bytes of headers), and the size of the info header at 14.
        qToLittleEndian<quint32>(huge.size(), huge.data() + 2);
        qToLittleEndian<quint32>(54, huge.data() + 10);
        qToLittleEndian<quint32>(40, huge.data() + 14);
        // Width and height. At 3 bytes a pixel the claim comes to 30 GB, so the loader has to
        // refuse it without allocating what the header asks for. The fields not set stay zero,
        // which for the compression field means uncompressed.
        qToLittleEndian<qint32>(100000, huge.data() + 18);
        qToLittleEndian<qint32>(100000, huge.data() + 22);
        qToLittleEndian<quint16>(1, huge.data() + 26);
        qToLittleEndian<quint16>(24, huge.data() + 28);
        writeBytes(at("huge.bmp"), huge);

        // A complete, small PNG of 20000 x 100 pixels: only the side limit refuses it.
        QImage wide(20000, 100, QImage::Format_Mono);
        // One bit a pixel makes 2500 bytes a row and 250 kB in all, so neither memory nor a
        // damaged file can be the cause of the refusal.
        wide.fill(0);
        writeBytes(at("wide.png"), encoded(wide, "png"));

        // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
        // The load must refuse it without waiting.
        QVERIFY(::mkfifo(QFile::encodeName(at("fifo.png")).constData(), 0600) == 0);

        // A legal Linux file name, where just the slash and the zero byte are excluded. It must be
        // treated as plain text at each step, and the picture must load.
        const QString awkward = at(QStringLiteral("-a b 'c' \"d\" $(touch x); e\n图片ü.png"));
        const QImage awkwardPicture = test::noisyImage(5, 4, 7);
        writePicture(awkward, awkwardPicture);

        QTest::newRow("missing file") << at("missing.png") << int(Refused) << QImage();
        QTest::newRow("folder") << at("folder") << int(Refused) << QImage();
        QTest::newRow("empty file") << at("empty.bmp") << int(Refused) << QImage();
        QTest::newRow("text named .png") << at("text.png") << int(Refused) << QImage();
        QTest::newRow("png cut short") << at("short.png") << int(Refused) << QImage();
        QTest::newRow("bmp cut short") << at("short.bmp") << int(Refused) << QImage();
        QTest::newRow("bmp header 100000 x 100000") << at("huge.bmp") << int(Refused) << QImage();
        QTest::newRow("png 20000 x 100") << at("wide.png") << int(Refused) << QImage();
        QTest::newRow("fifo without a writer") << at("fifo.png") << int(Refused) << QImage();
        // Reading this device never reaches an end, so a loader that read the whole file first
        // would not return.
        QTest::newRow("character device") << "/dev/zero" << int(Refused) << QImage();
        QTest::newRow("shell characters, newline, leading dash, non-ASCII") << awkward << int(Loads) << awkwardPicture;
    }

    void badInput()
    {
        QFETCH(QString, path);
        QFETCH(int, outcome);
        QFETCH(QImage, picture);
        // The pane starts with a picture so that a refused load can be seen to keep both it and
        // the pane's size.
        const PictureRef before = makePicture(test::noisyImage(3, 2, 8));
        picture1->setPicture(before);
        const QSizeF sizeBefore(picture1->Width(), picture1->Height());

        load(*picture1, path);
        // Goes by object identity: a successful load puts a new picture object into the pane.
        const bool loaded = picture1->Picture() != before;
        if (outcome == Loads) {
            QVERIFY2(loaded, qPrintable(warnings.value(0)));
            QCOMPARE(warnings, QStringList());
            if (!picture.isNull())
                QCOMPARE(picture1->Picture()->image(), picture);
            return;
        }
        QVERIFY(!loaded);
        QCOMPARE(QSizeF(picture1->Width(), picture1->Height()), sizeBefore);
        QCOMPARE(warnings.size(), 1);
        const QString name = QDir::toNativeSeparators(path);
        // The search for Chinese text starts behind the path, so that characters in a file or
        // folder name cannot pass for the reason.
        const qsizetype nameAt = warnings[0].indexOf(name);
        QVERIFY2(nameAt >= 0, qPrintable(warnings[0]));
        QVERIFY2(hasHan(QStringView(warnings[0]).mid(nameAt + name.size())), qPrintable(warnings[0]));
    }

    void saveFaults_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<QString>("reason"); // a word of the cause the warning must give
        // The three reasons say that something does not exist, that the name is a folder, and that
        // the disk lacks space.
        QTest::newRow("missing folder") << "no such folder/out.bmp" << false << "不存在";
        QTest::newRow("folder as the name") << "picked" << false << "文件夹";
        QTest::newRow("full disk over an earlier save") << "disk/out.bmp" << true << "磁盘空间不足";
    }

    void saveFaults()
    {
        QFETCH(QString, name);
        QFETCH(bool, fullDisk);
        QFETCH(QString, reason);
        QVERIFY(QDir(m_scratch->path()).mkpath("picked"));
        const QString path = scratch(name);
        // The folder the file would go into. For "picked" that is the scratch folder itself; for
        // the missing folder the listing is empty both before and after.
        const QString folder = QFileInfo(path).absolutePath();
        if (fullDisk) {
            QVERIFY(QDir(m_scratch->path()).mkpath("disk"));
            // Root ignores permissions; only a real full file system makes writing fail.
            if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) != 0)
                QSKIP("cannot mount a small tmpfs here");
            // Recorded right after the mount succeeds, so that cleanup() unmounts it even if the
            // next check fails.
            m_mounted = folder;
            // The earlier save is a 6 x 5 picture of about 150 bytes, which fits on the small
            // disk. The failing save afterwards must leave these bytes as they are.
            QVERIFY(SavePicture(test::noisyImage(6, 5, 9), path));
        }
        const QByteArray bytesBefore = fileBytes(path);
        const QStringList entriesBefore = folderEntries(m_scratch->path());
        const QStringList folderBefore = folderEntries(folder);

        // 349 x 221 at 24 bits: about 230 kB, more than the small disk holds.
        save(path);

        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(QDir::toNativeSeparators(path)), qPrintable(warnings[0]));
        QCOMPARE(fileBytes(path), bytesBefore);
        QCOMPARE(folderEntries(m_scratch->path()), entriesBefore);
        // A failed save must also remove any partly written temporary file from the target folder.
        QCOMPARE(folderEntries(folder), folderBefore);
        QVERIFY2(warnings[0].contains(reason), qPrintable(warnings[0]));
    }

    // Decodes the saved file with Python's PIL, so that an error shared by Qt's BMP writer and
    // reader cannot cancel itself out.
    void savedBitmapReadsBackOutsideQt_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("and") << 1;
        QTest::newRow("xor") << 2;
        QTest::newRow("cover") << 3;
    }

    void savedBitmapReadsBackOutsideQt()
    {
        QFETCH(int, mode);
        const QString python = QStringLiteral("/usr/bin/python3");
        if (!QFileInfo(python).isExecutable())
            QSKIP("no /usr/bin/python3");
        load(*picture1, fixture("fore.png"));
        load(*picture2, fixture("back.png"));
        // 90 and 30 twips: 6 and 2 pixels; the 7-pixel-wide foreground is cut at the right edge.
        compositeCommand({90, 30, qint16(mode)}, *picture1, *picture2, *picture3);
        // Saved without a suffix, so the decoder has to recognise the format from the content.
        save(scratch("out"));
        QCOMPARE(warnings, QStringList());

        QProcess decoder;
        decoder.start(python,
            {"-c",
                "import sys\n"
                "from PIL import Image\n"
                "im = Image.open(sys.argv[1])\n"
                "print(im.format, im.mode, im.size[0], im.size[1])\n"
                "print(im.tobytes().hex())\n",
                scratch("out")});
        QVERIFY(decoder.waitForFinished(-1));
        QVERIFY2(decoder.exitCode() == 0, decoder.readAllStandardError().constData());
        const QList<QByteArray> lines = decoder.readAllStandardOutput().split('\n');
        // Each print ends with a newline, so splitting gives the two lines and an empty piece
        // after them.
        QVERIFY(lines.size() >= 2);
        const QImage expected = expectedComposite(background(), foreground(), {6, 2}, mode);
        // Format, mode, width and height as the decoder sees them; a palette image or one with
        // alpha would report another mode.
        QCOMPARE(lines[0], QByteArray("BMP RGB 11 9"));
        const QByteArray rgb = QByteArray::fromHex(lines[1]);
        // The decoded bytes are packed without padding: 11 x 9 x 3 = 297. In the BMP file itself
        // each 33-byte row is padded to 36.
        QCOMPARE(rgb.size(), 11 * 9 * 3);
        for (int y = 0; y < expected.height(); ++y) {
            for (int x = 0; x < expected.width(); ++x) {
                // Rows follow each other from the top, so pixel (x, y) starts at (y * 11 + x) * 3;
                // pixel (2, 1) is at byte 39. The cast to uchar keeps values above 127 from
                // turning negative.
                const auto *p = reinterpret_cast<const uchar *>(rgb.constData()) + (y * expected.width() + x) * 3;
                const QRgb decoded = qRgb(p[0], p[1], p[2]);
                if (decoded != expected.pixel(x, y))
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, expected %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(decoded, 8, 16)
                                         .arg(expected.pixel(x, y), 8, 16)));
            }
        }
    }

    void nameFilters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("expected");
        // The pattern is added although the description already names it, so the description's own
        // brackets are not taken for the pattern.
        QTest::newRow("bitmap: description kept as written") << BitmapFilter << QStringList{"位图文件(*.bmp) (*.bmp)"};
        // Semicolons become spaces, blanks around patterns go, and the empty pattern after the
        // trailing semicolon is dropped.
        QTest::newRow("two entries, several patterns, spaces")
            << "图片|*.png; *.jpg;|所有文件|*.*" << QStringList{"图片 (*.png *.jpg)", "所有文件 (*.*)"};
        // With no pattern the entry matches all files. An empty string in the next row differs: it
        // gives no entry at all.
        QTest::newRow("description without a pattern") << "所有文件" << QStringList{"所有文件 (*)"};
        QTest::newRow("empty: no filter") << "" << QStringList();
    }

    void nameFilters()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, expected);
        QCOMPARE(qtNameFilters(filter), expected);
    }
};

// A core application is enough, as the panes are models without widgets. It also provides the
// application object and event loop that loadReadsOffThisThread posts to.
QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
