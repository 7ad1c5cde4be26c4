// Hostile files: nothing may block, allocate without bound, take for ever, or hand back pixels
// that the file never defined.

#include "picturebox/picturefile.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace picunite;
using imagefiles::Cause;
namespace causes = imagefiles::causes;

namespace {

// A BMP file header and BITMAPINFOHEADER, then `palette` (0x00RRGGBB entries), then `data`.
QByteArray bmpFile(qint32 width, qint32 height, quint16 bitCount, quint32 compression, const QList<QRgb> &palette,
    const QByteArray &data, qint64 dataOffsetShift = 0)
{
    QByteArray file;
    QDataStream out(&file, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The pixel data starts after the 14-byte file header, the 40-byte info header and four bytes
    // for each palette entry: 54 with no palette, 66 with three colours.
    const quint32 offset = 14 + 40 + 4 * quint32(palette.size());
    out.writeRawData("BM", 2);
    // Only the stated data offset takes the shift; the size field and the bytes stay as they are.
    // A caller that shifts by 10 must therefore put 10 filler bytes at the front of `data` to get
    // a valid file.
    out << quint32(offset + data.size()) << quint32(0) << quint32(offset + dataOffsetShift);
    // Width and height go out signed, so a negative height gives a top-down picture.
    out << quint32(40) << width << height << quint16(1) << bitCount << compression << quint32(data.size())
        << qint32(2835) << qint32(2835) << quint32(palette.size()) << quint32(0);
    for (QRgb c : palette)
        out << quint8(qBlue(c)) << quint8(qGreen(c)) << quint8(qRed(c)) << quint8(0);
    out.writeRawData(data.constData(), int(data.size()));
    return file;
}

// Takes ints because a braced list of char would refuse values such as 0xFF as narrowing; the cast
// keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// The result of the write is not handed on: when Qt has no writer for the format the array stays
// empty, and formatsOffOurListAreUnrecognised() skips its row on that.
QByteArray encoded(const QImage &image, const char *format, bool progressive = false)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return data;
}

// symbolicLinksToPicturesAreFollowed() compares against noisyImage(8, 8, 3) directly, so the
// arguments here and there must change together.
QByteArray valid24BitBmp()
{
    return encoded(test::noisyImage(8, 8, 3), "bmp");
}

// A PNG with a text chunk, before the image data, whose length claims nearly 2 GiB.
QByteArray pngWithLyingTextChunk()
{
    QByteArray png = encoded(test::noisyImage(16, 16, 4), "png");
    // indexOf() finds the chunk's type, and the four bytes before it are the chunk's length, so
    // the new chunk goes in between two whole chunks.
    const qsizetype idat = png.indexOf("IDAT") - 4;
    // The length field says 0x7FFFFFF0, while only 13 bytes of text follow, and no CRC. The count
    // is given to QByteArray because the text holds a NUL, at which a plain C string would end.
    QByteArray chunk = bytes({0x7F, 0xFF, 0xFF, 0xF0}) + "tEXt" + QByteArray("Comment\0hello", 13);
    return png.left(idat) + chunk + png.mid(idat);
}

// A progressive JPEG with `extra` scans appended that carry no data: each one costs the decoder a
// pass over the whole picture.
QByteArray jpegWithEmptyScans(int extra)
{
    // Greyscale leaves the JPEG with a single component, and the scan header below names just one.
    QImage grey = test::noisyImage(64, 64, 5).convertToFormat(QImage::Format_Grayscale8);
    QByteArray jpeg = encoded(grey, "jpeg", true);
    const QByteArray emptyScan = bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x10});
    // The end-of-image marker has to stay last, since a decoder stops there. The extra scans are
    // put in just before it.
    const qsizetype eoi = jpeg.lastIndexOf(bytes({0xFF, 0xD9}));
    return jpeg.left(eoi) + emptyScan.repeated(extra) + jpeg.mid(eoi);
}

const QRgb Red = 0xFFFF0000u;
const QRgb Green = 0xFF00FF00u;
const QRgb Blue = 0xFF0000FFu;

// RLE8, 4 x 3: line 0 (the bottom row) is a run of green; line 1 starts with one blue pixel, then a
// delta moves two right and one up; one blue pixel there; then the end of the picture.
QByteArray rle8WithDelta()
{
    return bmpFile(4, 3, 8, 1, {Red, Green, Blue},
        bytes({4, 1, 0, 0, /* line 1 */ 1, 2, 0, 2, 2, 1, /* line 2, x 3 */ 1, 2, 0, 1}));
}

QString probe()
{
    return QDir(QStringLiteral(PICUNITE_BIN_DIR)).filePath(QStringLiteral("picunite-decodeprobe"));
}

// Decodes `file` in a process of its own and returns what the probe printed, trimmed. With a
// wrapper, the probe and the file become the wrapper's last arguments, as valgrind expects them.
QString runProbe(const QString &file, const QStringList &env = {}, const QString &wrapper = {},
    const QStringList &wrapperArgs = {}, int *exitCode = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Each assignment is split at its first '=', so a value may hold further ones.
    for (const QString &assignment : env)
        environment.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    process.setProcessEnvironment(environment);
    if (wrapper.isEmpty())
        process.start(probe(), {file});
    else
        process.start(wrapper, wrapperArgs + QStringList{probe(), file});
    process.waitForFinished(300000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

// One temporary folder serves all the tests, and files stay in it from one data row to the next.
// Tests that make links or pipes must cope with what an earlier row left. Causes are compared by
// identity, not by their text.
class TestHostile : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Gives the full path, or an empty string when the file cannot be opened or is written short.
    // The file is closed on return, so the content is on disk before anything loads it.
    QString write(const QString &name, const QByteArray &content)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        return file.fileName();
    }

private slots:
    void notRegularFilesAreRefusedWithoutBlocking_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("symbolic link to a FIFO") << "link to fifo";
        QTest::newRow("/dev/zero") << "/dev/zero";
        QTest::newRow("/dev/urandom") << "/dev/urandom";
    }

    void notRegularFilesAreRefusedWithoutBlocking()
    {
        QFETCH(QString, kind);
        QString name = kind;
        // Both pipe rows contain "fifo" and need something made first; the device rows are used as
        // paths just as they stand.
        if (kind.contains("fifo")) {
            name = dir.filePath("pipe.bmp");
            // The second row finds the pipe the first one made, and mkfifo() would fail on it.
            QVERIFY(QFile::exists(name) || ::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
            if (kind.startsWith("link")) {
                const QString link = dir.filePath("pipe-link.png");
                // QFile::link() fails when the link's name is taken, so one left by an earlier run
                // of the row goes first.
                QFile::remove(link);
                QVERIFY(QFile::link(name, link));
                name = link;
            }
        }
        // Nobody ever writes to the pipe: an ordinary open for reading would wait here for ever,
        // and reading a device such as /dev/zero would never reach an end.
        const LoadResult loaded = LoadPicture(name);
        QVERIFY(!loaded);
        QCOMPARE(loaded.cause.id(), Cause::NotRegularFile);
    }

    void symbolicLinksToPicturesAreFollowed()
    {
        const QString target = write("target.bmp", valid24BitBmp());
        const QString link = dir.filePath("link.bmp");
        QVERIFY(QFile::link(target, link));
        const LoadResult loaded = LoadPicture(link);
        QVERIFY(loaded);
        QCOMPARE(loaded.picture->image(), test::noisyImage(8, 8, 3));
    }

    void incompleteOrLyingFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Cause>("cause");
        const QByteArray bmp = valid24BitBmp();
        // Rows are stored bottom-up, so the 10 missing bytes belong to the top row.
        QTest::newRow("BMP rows cut short") << bmp.left(bmp.size() - 10) << causes::truncated();
        // The 16 bytes are just what 2 x 2 needs (two rows of 6, padded to 8). Only the offset
        // lies: 4150 in a file of 70 bytes.
        QTest::newRow("BMP data offset past the end")
            << bmpFile(2, 2, 24, 0, {}, QByteArray(16, '\x7f'), 4096) << causes::truncated();
        // Six of twelve pixels, with neither an end-of-line nor an end-of-picture code after them.
        QTest::newRow("BMP RLE8 stream ends before the picture")
            << bmpFile(4, 3, 8, 1, {Red, Green}, bytes({4, 1, 0, 0, 2, 1})) << causes::truncated();
        // An absolute run of four pixels needs two bytes of nibbles; one is there.
        QTest::newRow("BMP RLE4 absolute run cut short")
            << bmpFile(4, 1, 4, 2, {Red, Green}, bytes({0, 4, 0x12})) << causes::truncated();
        // 16385 x 3 is 49155, padded to 49156: the data is complete, so the width alone is the
        // reason to refuse.
        QTest::newRow("BMP claiming 16385 x 1")
            << bmpFile(16385, 1, 24, 0, {}, QByteArray(49156, '\0')) << causes::tooLarge(16385, 1, 16384);
        QTest::newRow("PNG text chunk claiming 2 GiB") << pngWithLyingTextChunk() << causes::truncated();
        QTest::newRow("JPEG with 1001 scans") << jpegWithEmptyScans(1001) << causes::tooManyScans(1000);
        QFile icns(QStringLiteral(PICUNITE_TEST_DATA "/fuzz/icns-toc-claiming-4gib.icns"));
        QVERIFY(icns.open(QIODevice::ReadOnly));
        QTest::newRow("ICNS table of contents claiming 4 GiB") << icns.readAll() << causes::unrecognised();
        // The header claims 0x00100000 bytes, 1 MiB, in a file of 24. The entry inside is
        // consistent: 16 bytes, of which 8 are its own header.
        QTest::newRow("ICNS claiming more than the file") << QByteArray("icns") + bytes({0, 0x10, 0, 0}) + "ic07"
                + bytes({0, 0, 0, 0x10}) + "abcdefgh" << causes::unrecognised();
    }

    void incompleteOrLyingFilesAreRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(Cause, cause);
        // The row's name becomes the file's name, so it must not contain a slash. The suffix is
        // the same for all formats and gives no hint of the content.
        const QString name = write(QTest::currentDataTag() + QString(".img"), content);
        QVERIFY(!name.isEmpty());
        const LoadResult loaded = LoadPicture(name);
        QVERIFY2(!loaded, "loaded");
        // Only identities are compared; the numbers handed to tooLarge() and tooManyScans() in the
        // rows play no part.
        QCOMPARE(loaded.cause.id(), cause.id());
    }

    void runLengthBmpsDecodeToDefinedPixels_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<QRgb>>("pixels"); // top row first
        QTest::addColumn<int>("width");
        QTest::newRow("RLE8 delta skip: skipped pixels take colour 0")
            << rle8WithDelta() << QList<QRgb>{Red, Red, Red, Blue, Blue, Red, Red, Red, Green, Green, Green, Green}
            << 4;
        // Six green pixels for a row of four: two are dropped. Wrapped, they would show as green
        // at the left of the top row, which must be all colour 0.
        QTest::newRow("RLE8 run past the row is clipped, not wrapped")
            << bmpFile(4, 2, 8, 1, {Red, Green}, bytes({6, 1, 0, 0, 0, 1}))
            << QList<QRgb>{Red, Red, Red, Red, Green, Green, Green, Green} << 4;
        // The delta asks for nine rows up in a picture of two. The file still loads, with the row
        // never reached in colour 0.
        QTest::newRow("RLE8 delta beyond the picture ends it")
            << bmpFile(2, 2, 8, 1, {Red, Green}, bytes({2, 1, 0, 2, 0, 9, 0, 1})) << QList<QRgb>{Red, Red, Green, Green}
            << 2;
        // 0x12 repeated gives colours 1, 2, 1, 2. The absolute run of three takes 2, 1, 2 from
        // 0x21 0x20 and ignores the last nibble; the fourth pixel is left at colour 0.
        QTest::newRow("RLE4 runs alternate nibbles, absolute runs are padded")
            << bmpFile(4, 2, 4, 2, {Red, Green, Blue}, bytes({4, 0x12, 0, 0, 0, 3, 0x21, 0x20, 0, 1}))
            << QList<QRgb>{Blue, Green, Blue, Red, Green, Blue, Green, Blue} << 4;
    }

    void runLengthBmpsDecodeToDefinedPixels()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<QRgb>, pixels);
        QFETCH(int, width);
        const LoadResult loaded = LoadPicture(write("rle.bmp", content));
        QVERIFY2(loaded, qPrintable(loaded.cause.text()));
        const QImage &image = loaded.picture->image();
        QCOMPARE(image.width(), width);
        QList<QRgb> seen;
        // Collected from the top row down, as the rows list them, with alpha forced opaque. The
        // height needs no check of its own: a wrong one changes the number of pixels.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                seen << (image.pixel(x, y) | 0xFF000000u);
        QCOMPARE(seen, pixels);
    }

    // Plain 24-bit BMPs are decoded by our own row loop: it must give Qt's reader's pixels exactly.
    void plainBmpsDecodeAsQtDoes_data()
    {
        QTest::addColumn<QByteArray>("content");
        auto rows = [](int width, int height, quint32 seed) {
            QByteArray data;
            // Rows are padded to a multiple of four bytes: width 3 gives 9, padded to 12. The
            // padding is noise as well, so a loop that takes it for pixels shows up.
            const int padded = (width * 3 + 3) / 4 * 4;
            quint32 state = seed;
            for (int i = 0; i < padded * height; ++i) {
                // The state wraps at 32 bits. The top byte is used because the low bits of such a
                // generator repeat after short periods.
                state = state * 1664525u + 1013904223u;
                data.append(char(state >> 24));
            }
            return data;
        };
        QTest::newRow("bottom-up, width 8") << bmpFile(8, 5, 24, 0, {}, rows(8, 5, 1));
        // The height is negative only in the header; the data needs the plain row count.
        QTest::newRow("top-down") << bmpFile(7, -4, 24, 0, {}, rows(7, 4, 2));
        QTest::newRow("odd width 3 with row padding") << bmpFile(3, 6, 24, 0, {}, rows(3, 6, 3));
        QTest::newRow("1 x 1") << bmpFile(1, 1, 24, 0, {}, rows(1, 1, 4));
        QByteArray gap = bmpFile(5, 3, 24, 0, {}, QByteArray(10, '\x55') + rows(5, 3, 5), 10);
        QTest::newRow("a gap before the pixel data") << gap;
        QTest::newRow("larger, 1021 x 67") << bmpFile(1021, 67, 24, 0, {}, rows(1021, 67, 6));
    }

    void plainBmpsDecodeAsQtDoes()
    {
        QFETCH(QByteArray, content);
        QBuffer buffer(&content);
        buffer.open(QIODevice::ReadOnly);
        QImageReader qt(&buffer, "bmp");
        // QImage's comparison also looks at the format, so Qt's result is brought to RGB32. A
        // failed read stays null through the conversion and is caught by the next line.
        const QImage expected = qt.read().convertToFormat(QImage::Format_RGB32);
        QVERIFY2(!expected.isNull(), qPrintable(qt.errorString()));
        const LoadResult loaded = LoadPicture(write("plain.bmp", content));
        QVERIFY2(loaded, qPrintable(loaded.cause.text()));
        QCOMPARE(loaded.picture->image(), expected);
    }

    // Only formats we vetted are read: a valid file of a format some Qt plugin here could read is
    // refused as unrecognised all the same.
    void formatsOffOurListAreUnrecognised_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("ICNS") << QByteArray("icns");
        QTest::newRow("MNG") << QByteArray("mng");
        QTest::newRow("WBMP") << QByteArray("wbmp");
    }

    void formatsOffOurListAreUnrecognised()
    {
        QFETCH(QByteArray, format);
        const QByteArray file = encoded(test::noisyImage(32, 32, 8, 255), format);
        if (file.isEmpty())
            QSKIP("this Qt writes no such file");
        const LoadResult loaded = LoadPicture(write("valid." + QString::fromLatin1(format), file));
        QVERIFY(!loaded);
        QCOMPARE(loaded.cause.id(), Cause::Unrecognised);
    }

    void jpegWithFiveHundredScansStillLoads()
    {
        // Half the limit that the refused JPEG of 1001 scans passes, so the bound must not hit
        // files merely rich in scans.
        const LoadResult loaded = LoadPicture(write("scans500.jpg", jpegWithEmptyScans(500)));
        QVERIFY2(loaded, qPrintable(loaded.cause.text()));
        QCOMPARE(loaded.picture->size(), QSize(64, 64));
    }

    // The same file decoded in two processes whose heaps start out differently gives the same pixels.
    void pixelsDoNotDependOnWhatTheHeapHeld_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("RLE8 with delta skips") << rle8WithDelta();
        QTest::newRow("24-bit BMP") << valid24BitBmp();
        QTest::newRow("PNG") << encoded(test::noisyImage(33, 17, 9, 128), "png");
    }

    void pixelsDoNotDependOnWhatTheHeapHeld()
    {
        QFETCH(QByteArray, content);
        const QString name = write("perturbed.img", content);
        int first = -1;
        int second = -1;
        // glibc reads MALLOC_PERTURB_ at start-up and fills heap blocks with a pattern made from
        // it. 85 and 170 are 0x55 and 0xAA, which differ in every bit, so a pixel left unwritten
        // would differ between the runs.
        const QString a = runProbe(name, {"MALLOC_PERTURB_=85"}, {}, {}, &first);
        const QString b = runProbe(name, {"MALLOC_PERTURB_=170"}, {}, {}, &second);
        // Exit codes come first, because two failed runs could print the same text and pass for
        // equal.
        QCOMPARE(first, 0);
        QCOMPARE(second, 0);
        QCOMPARE(a, b);
    }

    // Inputs the fuzzer once broke the loading path with: each is refused or gives a proper picture.
    void fuzzerFindingsStayMended_data()
    {
        QTest::addColumn<QString>("file");
        const QDir findings(QStringLiteral(PICUNITE_TEST_DATA "/fuzz"));
        // Each file in the folder becomes a row of its own, so a new finding needs only to be
        // dropped in there.
        for (const QFileInfo &info : findings.entryInfoList(QDir::Files))
            QTest::newRow(qPrintable(info.fileName())) << info.filePath();
    }

    void fuzzerFindingsStayMended()
    {
        QFETCH(QString, file);
        const LoadResult loaded = LoadPicture(file);
        if (!loaded) {
            QVERIFY(!loaded.cause.isEmpty());
            return;
        }
        const QImage &image = loaded.picture->image();
        QVERIFY(!image.isNull());
        QVERIFY(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
    }

    void valgrindFindsNoUninitialisedReads()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("valgrind cannot run a binary built with AddressSanitizer; the normal build runs this");
#endif
        const QString valgrind = QStandardPaths::findExecutable("valgrind");
        if (valgrind.isEmpty())
            QSKIP("valgrind is not installed");
        const QString name = write("valgrind.bmp", rle8WithDelta());
        int exitCode = -1;
        // Valgrind exits with 97 when it found an error and otherwise with the probe's own code,
        // so 0 speaks for both. The output check below makes sure that the picture was really
        // decoded.
        const QString out = runProbe(name, {}, valgrind, {"-q", "--error-exitcode=97", "--leak-check=no"}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY(out.startsWith("4x3 "));
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
