// Writing a picture file whole or not at all: full disks, names that are not regular files, and
// names that are faults of their own. A failed write must leave an existing file byte-identical
// and leave nothing behind in the folder.

#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so callers compare the
// result with bytes they know are not empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and System matter here: they bring in dot files, FIFOs, devices and dangling or looping
// links, so a leftover under such a name shows up. The list comes sorted by name, which lets two
// snapshots be compared directly.
QStringList folderEntries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // The flush is part of the check, because QFile buffers writes and a full disk may show only
    // when the buffer goes out.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

qint64 freeBytes(const QString &folder)
{
    struct statvfs fs
    { };
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return -1;
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize; the product is
    // widened to 64 bits first.
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// Fills the file system of `folder` until at most `leave` bytes stay free.
bool fillLeaving(const QString &folder, qint64 leave)
{
    // The filler file stays in the folder after the return, since its bytes are what hold the
    // space. Folder snapshots must therefore be taken after this call.
    QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray page(4096, '\0');
    // Each page is flushed so that the next statvfs counts it. A refused page ends the loop, and
    // the last line then decides whether the target was reached.
    while (freeBytes(folder) > leave)
        if (filler.write(page) != page.size() || !filler.flush())
            break;
    return freeBytes(folder) <= leave;
}

mode_t modeOf(const QString &path)
{
    struct stat status
    { };
    // lstat looks at the link itself and not at what it leads to, so a link loop can still be
    // examined. A failure gives 0, which matches no file type.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

} // namespace

class TestOutputFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row too, so no row sees files made by another.
    void init()
    {
        m_scratch.emplace();
        QVERIFY(m_scratch->isValid());
    }

    void cleanup()
    {
        // Unmounting comes before the reset, because a folder that is still a mount point cannot
        // be removed with the scratch tree.
        if (!m_mounted.isEmpty())
            QProcess::execute(QStringLiteral("umount"), {m_mounted});
        m_mounted.clear();
        m_scratch.reset();
    }

    // The bytes still buffered when the last write returns must be checked too: a small result
    // fits the buffer whole, a large one fails only in its last buffer.
    void fullDiskLeavesTheOldFileAsItWas_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("diskBytes");
        QTest::addColumn<qint64>("shortBy");
        // A shortBy of -1 is a flag for "leave nothing free". At three bytes a pixel, 80 x 60 is
        // about 14 KB of pixels.
        QTest::newRow("small result, under one buffer, nothing free")
            << QSize(80, 60) << qint64(64 << 10) << qint64(-1);
        // 700 x 700 is about 1.47 MB at three bytes a pixel. With at least 16 KiB too little room,
        // most of the write succeeds before the disk is full.
        QTest::newRow("large result, the last buffer does not fit")
            << QSize(700, 700) << qint64(4 << 20) << qint64(16 << 10);
    }

    void fullDiskLeavesTheOldFileAsItWas()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, diskBytes);
        QFETCH(qint64, shortBy);
        const QString folder = m_scratch->filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(folder));
        if (QProcess::execute(QStringLiteral("mount"),
                {"-t", "tmpfs", "-o", QStringLiteral("size=%1").arg(diskBytes), "tmpfs", folder})
            != 0)
            QSKIP("cannot mount a small tmpfs here");
        // Set only once the mount has succeeded, and before the first check that could return
        // early, so cleanup() unmounts exactly what was mounted.
        m_mounted = folder;

        const QString path = QDir(folder).filePath(QStringLiteral("old.bmp"));
        QByteArray old;
        QVERIFY(encodeImage(test::noisyImage(80, 60, 1), old, "bmp"));
        // The old file has to be written while there is still room, before the filler takes the
        // rest.
        QVERIFY(writeBytes(path, old));
        const QImage result = test::noisyImage(size.width(), size.height(), 2);
        const qint64 resultBytes = bmp24FileSize(size.width(), size.height());
        QVERIFY(fillLeaving(folder, shortBy < 0 ? 0 : resultBytes - shortBy));
        // Holds old.bmp and the filler, so a temporary file left by the failed write would make
        // the later comparison fail.
        const QStringList before = folderEntries(folder);

        const WriteResult written = writeImageFile(result, path, {"bmp", false});

        QVERIFY(!written);
        QCOMPARE(written.cause.id(), Cause::DiskFull);
        QCOMPARE(fileBytes(path), old);
        QCOMPARE(folderEntries(folder), before);
    }

    // An existing name that is not a regular file is refused before anything is written, and is
    // still what it was afterwards.
    void namesThatAreNotRegularFilesAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Cause>("cause");
        QTest::newRow("FIFO") << "fifo" << causes::outputNotRegular();
        QTest::newRow("character device") << "device" << causes::outputNotRegular();
        QTest::newRow("folder") << "folder" << causes::isFolder();
        QTest::newRow("symbolic link loop") << "loop" << causes::symlinkLoop();
    }

    void namesThatAreNotRegularFilesAreRefused()
    {
        QFETCH(QString, kind);
        QFETCH(Cause, cause);
        const QString path = m_scratch->filePath(QStringLiteral("out.bmp"));
        const QByteArray encoded = QFile::encodeName(path);
        if (kind == "fifo") {
            // Opening a FIFO for writing normally blocks until a reader appears, and none does
            // here; a writer that opened it that way would hang the test.
            QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
        } else if (kind == "device") {
            if (::mknod(encoded.constData(), S_IFCHR | 0644, makedev(1, 3)) != 0) // what /dev/null is
                QSKIP("cannot make a device node here (not root)");
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else {
            // out.bmp points to other.bmp and other.bmp back to out.bmp, so resolving either name
            // never reaches a file.
            const QString other = m_scratch->filePath(QStringLiteral("other.bmp"));
            QVERIFY(QFile::link(other, path));
            QVERIFY(QFile::link(path, other));
        }
        // S_IFMT keeps only the file type, which is what a careless replace by rename would
        // change.
        const mode_t typeBefore = modeOf(path) & S_IFMT;
        const QStringList before = folderEntries(m_scratch->path());

        const WriteResult written = writeImageFile(test::noisyImage(5, 4, 3), path);

        QVERIFY(!written);
        QCOMPARE(written.cause.id(), cause.id());
        QCOMPARE(modeOf(path) & S_IFMT, typeBefore);
        QCOMPARE(folderEntries(m_scratch->path()), before);
    }

    void namesOverTheSystemsLimitsSaySo_data()
    {
        QTest::addColumn<QString>("relative");
        // 304 bytes with the extension, over the usual Linux limit of 255 for one name.
        QTest::newRow("one name of 300 bytes") << QString(300, QLatin1Char('n')) + ".bmp";
        QString deep;
        // 40 folders of 121 bytes, slash included, make 4840 bytes, over the 4096 of PATH_MAX.
        // Each name stays under 255, so only the total length is at fault.
        for (int i = 0; i < 40; ++i)
            deep += QString(120, QLatin1Char('d')) + QLatin1Char('/');
        QTest::newRow("a path over PATH_MAX") << deep + "out.bmp";
    }

    void namesOverTheSystemsLimitsSaySo()
    {
        QFETCH(QString, relative);
        // The deep folders do not exist either, yet the cause has to be the length and not a
        // missing folder.
        const WriteResult written = writeImageFile(test::noisyImage(5, 4, 3), m_scratch->filePath(relative));
        QVERIFY(!written);
        QCOMPARE(written.cause.id(), Cause::NameTooLong);
    }

    void aMissingFolderSaysSo()
    {
        const WriteResult written
            = writeImageFile(test::noisyImage(5, 4, 3), m_scratch->filePath(QStringLiteral("none/out.bmp")));
        QVERIFY(!written);
        QCOMPARE(written.cause.id(), Cause::FolderMissing);
    }

    // Replacing keeps what the user set on the old file; a link to a file leads to that file.
    void replacingKeepsTheModeAndFollowsLinks()
    {
        const QString target = m_scratch->filePath(QStringLiteral("target.bmp"));
        const QString link = m_scratch->filePath(QStringLiteral("link.bmp"));
        QVERIFY(writeBytes(target, "old"));
        // 0640 differs from the 0644 a new file gets under the common umask of 022, so a mode that
        // was not carried over is noticed.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0640), 0);
        QVERIFY(QFile::link(target, link));
        const QImage image = test::noisyImage(9, 7, 4);

        QVERIFY(writeImageFile(image, link));

        // Renaming a new file onto the link's own name would turn the link into a regular file and
        // leave the target old.
        QVERIFY(S_ISLNK(modeOf(link)));
        QCOMPARE(modeOf(target) & 07777, mode_t(0640));
        QByteArray expected;
        QVERIFY(encodeImage(image, expected, "bmp"));
        QCOMPARE(fileBytes(target), expected);
        QCOMPARE(folderEntries(m_scratch->path()), QStringList({"link.bmp", "target.bmp"}));
    }

    void aNewFileTakesTheUsualMode()
    {
        // The umask can be read only by setting it, so the old value is put back at once. With a
        // mask of 022 the expected mode is 0666 & ~022 = 0644.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        const QString path = m_scratch->filePath(QStringLiteral("new.bmp"));
        QVERIFY(writeImageFile(test::noisyImage(3, 3, 5), path));
        QCOMPARE(modeOf(path) & 07777, mode_t(0666 & ~mask));
    }

    // A BMP records its file size in 32 bits: past 4 GiB it is refused, not written wrong.
    void bmpSizesStopAtFourGibibytes_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<bool>("fits");
        // At three bytes a pixel: 37000 * 3 * 38000 = 4,218,000,000, under 2^32 = 4,294,967,296,
        // while 40000 * 3 * 40000 = 4,800,000,000 is over.
        QTest::newRow("37000 x 38000: 4.22 GB") << qint64(37000) << qint64(38000) << true;
        QTest::newRow("40000 x 40000: 4.8 GB") << qint64(40000) << qint64(40000) << false;
        // The width alone fits a signed 32-bit integer, but three bytes a pixel make about 6.4 GB,
        // so the row size must be computed in 64 bits.
        QTest::newRow("one row of 2^31 - 1") << qint64(0x7FFFFFFF) << qint64(1) << false;
    }

    void bmpSizesStopAtFourGibibytes()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(bool, fits);
        // Only the sizes are passed, so no image of several gigabytes has to be allocated.
        QCOMPARE(fitsBmp(width, height), fits);
    }

private:
    // Optional so that init() can make a fresh folder and cleanup() can delete it by destroying
    // the object.
    std::optional<QTemporaryDir> m_scratch;
    // Mount point of the small tmpfs, empty while nothing is mounted.
    QString m_mounted;
};

// Runs under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestOutputFile)
#include "tst_outputfile.moc"
