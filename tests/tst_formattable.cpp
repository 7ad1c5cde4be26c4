// The table of formats (formats.h) against what is said and done elsewhere: the documentation's
// lists, the fuzz targets, the signatures tried in the table's order, and the writers.

#include "base/pixelform.h"
#include "cli/options.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/formats.h"
#include "testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QtEndian>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

// The pointer and size go over together, so zero bytes inside a sample count as data instead of
// ending it.
Bytes bytesOf(const QByteArray &data)
{
    return {reinterpret_cast<const uchar *>(data.constData()), std::size_t(data.size())};
}

// The path is relative to the source directory fixed at build time. A file that cannot be opened
// gives an empty string, which the callers' own checks then turn into a failure: no list found, or
// no fuzz_load target.
QString sourceText(const char *path)
{
    QFile file(QStringLiteral(PICUNITE_SOURCE_DIR "/") + QLatin1String(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The list that follows `marker` in `text`, up to `end`: "A, B (a note), C and D" gives A, B, C
// and D. Empty when the marker is not found.
QStringList listAfter(const QString &text, const QString &marker, QChar end)
{
    const qsizetype from = text.indexOf(marker);
    if (from < 0)
        return {};
    const qsizetype start = from + marker.size();
    // simplified() turns line breaks and runs of spaces into single spaces, so a list wrapped over
    // several lines still has " and " in the form replaced below.
    QString list = text.mid(start, text.indexOf(end, start) - start).simplified();
    static const QRegularExpression note(QStringLiteral("\\s*\\([^)]*\\)"));
    // Notes go before the split, because a comma inside the brackets would otherwise cut one item
    // in two.
    list.remove(note);
    // With a comma before the "and", "C, and D" becomes "C,, D"; the empty part between the commas
    // is skipped by the split.
    list.replace(QLatin1String(" and "), QLatin1String(", "));
    QStringList items;
    for (const QString &item : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        items << item.trimmed();
    return items;
}

// The dotted suffixes (".png") in `text` from `marker` up to `end`, without their dots.
QStringList suffixesAfter(const QString &text, const QString &marker, const QString &end)
{
    const qsizetype from = text.indexOf(marker);
    if (from < 0)
        return {};
    const qsizetype start = from + marker.size();
    const QString part = text.mid(start, text.indexOf(end, start) - start);
    static const QRegularExpression dotted(QStringLiteral("\\.([a-z]+)"));
    QStringList suffixes;
    for (auto it = dotted.globalMatch(part); it.hasNext();)
        suffixes << it.next().captured(1);
    return suffixes;
}

// The table's labels that the sentence from `marker` up to `end` names.
QStringList labelsAfter(const QString &text, const QString &marker, const QString &end)
{
    const qsizetype from = text.indexOf(marker);
    if (from < 0)
        return {};
    const QString part = text.mid(from, text.indexOf(end, from + marker.size()) - from);
    QStringList named;
    for (const QString &label : readFormatLabels())
        if (QRegularExpression(QStringLiteral("\\b%1\\b(?! XL)").arg(QRegularExpression::escape(label)))
                .match(part)
                .hasMatch())
            named << label;
    return named;
}

// The labels of the rows read by bands.
QStringList bandLabels()
{
    QStringList labels;
    for (const FormatRow &row : formatTable())
        if (row.openRows && !labels.contains(QLatin1String(row.label)))
            labels << QLatin1String(row.label);
    return labels;
}

// Sorting makes the comparison ignore order but not repetition: a format listed twice still
// differs from the table.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The roff paragraph of the option `tag` (up to the next .TP or .SH), its bold words.
QStringList boldWordsOfOption(const QString &manual, const QString &tag)
{
    const qsizetype from = manual.indexOf(tag);
    if (from < 0)
        return {};
    // The leading newline is part of the pattern, so a tag that itself begins with .TP does not
    // end its own paragraph: the search starts at its dot, after that newline.
    static const QRegularExpression next(QStringLiteral("\n\\.(TP|SH)"));
    const QRegularExpressionMatch end = next.match(manual, from);
    // capturedStart() counts from the start of the manual, hence the subtraction; -1 takes the
    // rest of the text when no further option or section follows.
    const QString paragraph = manual.mid(from, end.hasMatch() ? end.capturedStart() - from : -1);
    // Only lower-case letters and digits may stand between the font marks, so the option's own
    // bold \-f is passed over and the bold format names remain.
    static const QRegularExpression bold(QStringLiteral("\\\\fB([a-z0-9]+)\\\\fR"));
    QStringList words;
    for (auto it = bold.globalMatch(paragraph); it.hasNext();)
        words << it.next().captured(1);
    return words;
}

// A file's first bytes that carry the format's signature and nothing more, by row name. A row
// without its sample fails `sniffing`.
QByteArray signatureSample(const char *name)
{
    static const QHash<QByteArray, QByteArray> samples{
        {"bmp", QByteArray("BM") + QByteArray(14, '\0')},
        {"png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(8, '\0')},
        {"jpeg", QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(12, '\0')},
        {"gif", QByteArray("GIF89a") + QByteArray(10, '\0')},
        {"webp", QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)},
        {"tiff", QByteArray("MM\0*\0\0\0\x08", 8) + QByteArray(8, '\0')},
        {"jxl", QByteArray("\xFF\x0A", 2) + QByteArray(14, '\x55')},
        {"heif",
            QByteArray("\0\0\0\x18"
                       "ftypheic\0\0\0\0mif1heic",
                24)},
        {"avif",
            QByteArray("\0\0\0\x18"
                       "ftypavif\0\0\0\0mif1miaf",
                24)},
        {"ico", QByteArray("\0\0\x01\0\x01\0", 6) + QByteArray(10, '\x20')},
        {"cur", QByteArray("\0\0\x02\0\x01\0", 6) + QByteArray(10, '\x20')},
        {"pnm", QByteArray("P6 1 1 255\n\0\0\0", 14)},
        {"xpm", QByteArray("/* XPM */\nstatic char *x[] = {\n")},
        {"xbm", QByteArray("#define x_width 1\n#define x_height 1\n")},
        {"tga", QByteArray("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x18\0", 18)},
    };
    return samples.value(name);
}

QByteArray le16(int v)
{
    return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF);
}

QByteArray le32(quint32 v)
{
    return le16(int(v & 0xFFFF)) + le16(int(v >> 16));
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

constexpr int Huge = 20000; // past WindowLimits' 16384 a side

QByteArray hugePng()
{
    const QByteArray ihdr = QByteArray("IHDR") + be32(Huge) + be32(Huge) + QByteArray("\x08\x02\0\0\0", 5);
    const auto crc = quint32(::crc32(0, reinterpret_cast<const Bytef *>(ihdr.constData()), uInt(ihdr.size())));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc) + QByteArray(64, '\0');
}

QByteArray hugeDib(int bitCount) // BITMAPINFOHEADER, RLE8 where 8 bits so that no row size binds the file
{
    return le32(40) + le32(Huge) + le32(Huge) + le16(1) + le16(bitCount) + le32(bitCount == 8 ? 1 : 0)
        + QByteArray(20, '\0');
}

QByteArray iconOf(const QByteArray &image, int type)
{
    return QByteArray("\0\0", 2) + le16(type) + le16(1) + QByteArray("\0\0\0\0", 4) + le16(1) + le16(32)
        + le32(quint32(image.size())) + le32(22) + image;
}

// A file of each format decoded by our own code whose header claims Huge x Huge pixels, over
// the window's limits; by row name. A row of ours without one fails `headerOverLimitsRefused`.
QByteArray hugeHeader(const char *name)
{
    static const QHash<QByteArray, QByteArray> files{
        {"bmp",
            QByteArray("BM") + le32(14 + 40 + 1024 + 64) + le32(0) + le32(14 + 40 + 1024) + hugeDib(8)
                + QByteArray(1024 + 64, '\0')},
        {"png", hugePng()},
        {"ico", iconOf(hugePng(), 1)},
        {"cur", iconOf(hugeDib(32) + QByteArray(64, '\0'), 2)},
        {"pnm", QByteArray("P6 20000 20000 255\n") + QByteArray(64, '\0')},
        {"tga",
            QByteArray("\0\0\x02\0\0\0\0\0\0\0\0\0", 12) + le16(Huge) + le16(Huge) + QByteArray("\x18\0", 2)
                + QByteArray(64, '\0')},
    };
    return files.value(name);
}

// Records every request for a picture's memory on this thread, and gives none.
class NoPictureMemory final : public PictureMemory
{
public:
    PictureBuffer take(qint64, qint64, QImage::Format, std::size_t bytes) override
    {
        asked = std::max(asked, bytes);
        return {};
    }
    std::size_t asked = 0;
};

// Reads `file` through the entry in a child process whose address space is capped at what it
// holds now and 256 MiB more: a reader that allocated the claimed picture (1.6 GB) would fail
// there for want of memory. The cause's identity, or -1 when the child did not end by itself.
[[maybe_unused]] int causeInCappedChild(const QByteArray &file, const QString &name)
{
    const pid_t child = ::fork();
    if (child == 0) {
        long pages = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        ::_exit(int(readImage(bytesOf(file), name).cause.id()));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

class TstFormatTable : public QObject
{
    Q_OBJECT

private slots:
    // The formats the README, the manual pages, --help and the build name are exactly the table's.
    void documentationListsTheTable_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("table");
        const QStringList read = readFormatLabels();
        QTest::newRow("README: formats read")
            << listAfter(sourceText("README.md"), QStringLiteral("Pictures are read by content ("), u':') << read;
        const QString manual = sourceText("data/man/picunite-cli.1");
        QTest::newRow("manual page: formats read")
            << listAfter(manual, QStringLiteral("Pictures are recognised by their content:"), u';') << read;
        QTest::newRow("window's manual page: formats read") << listAfter(
            sourceText("data/man/picunite.1"), QStringLiteral("Pictures are recognised by their content:"), u';')
                                                            << read;
        QTest::newRow("manual page: -f") << boldWordsOfOption(manual, QStringLiteral(".TP\n\\fB\\-f\\fR"))
                                         << writtenSuffixes();
        const QString help = cli::helpText();
        QTest::newRow("--help: formats read") << listAfter(help, QStringLiteral("by its suffix):"), u'.') << read;
        QTest::newRow("--help: -f") << listAfter(help, QStringLiteral("--format FMT"), u'\n') << writtenSuffixes();
        const QString readme = sourceText("README.md");
        QTest::newRow("README: suffixes written") << suffixesAfter(
            readme, QStringLiteral("the output's format follows its name:"), QStringLiteral("(any case)"))
                                                  << writtenSuffixes();
        QTest::newRow("manual page: -o") << suffixesAfter(manual, QStringLiteral("in the format its suffix\nnames:"),
            QStringLiteral("(any case)")) << writtenSuffixes();
        QTest::newRow("--help: -o") << suffixesAfter(
            help, QStringLiteral("in the format its suffix names:"), QStringLiteral("; a name without"))
                                    << writtenSuffixes();
        // The build puts these folders' readers into the module: the rows it reads.
        static const QRegularExpression moduleList(QStringLiteral("set\\(PICUNITE_MODULE_FORMATS ([^)]*)\\)"));
        QStringList inModule;
        for (const FormatRow &row : formatTable())
            if (row.inModule)
                inModule << QLatin1String(row.name);
        QTest::newRow("src/imagefiles/CMakeLists.txt: the module's formats")
            << moduleList.match(sourceText("src/imagefiles/CMakeLists.txt"))
                   .captured(1)
                   .split(QLatin1Char(' '), Qt::SkipEmptyParts)
            << inModule;
        QTest::newRow("README: read by bands") << labelsAfter(readme, QStringLiteral("Pictures of any size:"),
            QStringLiteral("background")) << bandLabels();
        QTest::newRow("manual page: read by bands") << labelsAfter(manual, QStringLiteral(".SH LARGE PICTURES"),
            QStringLiteral("backgrounds are read")) << bandLabels();
        QTest::newRow("--help: read by bands")
            << labelsAfter(help, QStringLiteral("Uncompressed BMP"), QStringLiteral("backgrounds of any size"))
            << bandLabels();
    }

    void documentationListsTheTable()
    {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, table);
        // Checked first so that a reworded marker or an unreadable file is reported as such, not
        // as a difference between two lists.
        QVERIFY2(!listed.isEmpty(), "the list was not found where it is looked for");
        QCOMPARE(sorted(listed).join(QLatin1String(", ")), sorted(table).join(QLatin1String(", ")));
    }

    // Every row names a fuzz target that fuzz/CMakeLists.txt builds; a decoder of our own has one
    // of its own, not only the whole entry's.
    void everyReaderIsFuzzed()
    {
        const QString cmake = sourceText("fuzz/CMakeLists.txt");
        QSet<QString> targets;
        static const QRegularExpression plain(QStringLiteral("add_executable\\((fuzz_\\w+)[\\s)]"));
        for (auto it = plain.globalMatch(cmake); it.hasNext();)
            targets << it.next().captured(1);
        static const QRegularExpression loop(QStringLiteral("foreach\\((\\w+) ([^)]*)\\)(.*?)endforeach\\(\\)"),
            QRegularExpression::DotMatchesEverythingOption);
        for (auto it = loop.globalMatch(cmake); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (!match.captured(3).contains(QStringLiteral("add_executable(fuzz_${%1}").arg(match.captured(1))))
                continue;
            for (const QString &value : match.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                targets << QStringLiteral("fuzz_") + value;
        }
        QVERIFY(targets.contains(QStringLiteral("fuzz_load")));
        for (const FormatRow &row : formatTable()) {
            const QString target = QLatin1String(row.fuzzTarget);
            QVERIFY2(targets.contains(target), qPrintable(QStringLiteral("%1: no %2 in fuzz/").arg(row.label, target)));
            if (row.decodedBy == DecodedBy::Ours)
                QVERIFY2(target != QLatin1String("fuzz_load"), row.label);
            // Built from a source of its own name (or, for a family, fuzz_modern.cpp).
            QVERIFY2(QFile::exists(QStringLiteral(PICUNITE_SOURCE_DIR "/fuzz/") + target + QStringLiteral(".cpp"))
                    || cmake.contains(QStringLiteral("fuzz_${format} fuzz_modern.cpp")),
                qPrintable(target));
        }
    }

    // Each row's signature recognises its format, and the table's order settles the overlaps.
    void sniffing_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        for (const FormatRow &row : formatTable()) {
            const QByteArray sample = signatureSample(row.name);
            QTest::addRow("%s", row.name)
                << sample << (row.matches ? QString() : QStringLiteral("x.tga")) << QByteArray(row.name);
        }
        QTest::newRow("an icon's bytes named .tga are a TGA")
            << signatureSample("ico") << QStringLiteral("x.TGA") << QByteArray("tga");
        QTest::newRow("a PNG named .tga is a PNG")
            << signatureSample("png") << QStringLiteral("x.tga") << QByteArray("png");
        QTest::newRow("a 256-byte ftyp box is not an icon")
            << QByteArray("\0\0\x01\0ftypheic\0\0\0\0mif1", 20) << QString() << QByteArray("heif");
        QTest::newRow("XPM's mark inside a PNG")
            << signatureSample("png") + "/* XPM */" << QString() << QByteArray("png");
        QTest::newRow("a TGA's bytes without the suffix")
            << signatureSample("tga") << QStringLiteral("x.bmp") << QByteArray();
    }

    void sniffing()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QVERIFY2(!head.isEmpty(), "a row without its sample in signatureSample()");
        QCOMPARE(QByteArray(formatName(sniffFormat(bytesOf(head), name))), format);
    }

    // What each writer writes is recognised as its own format and read back at its size; -f's
    // names reach the writer, in any case, and a format only read reaches none.
    void writers()
    {
        const QImage image = test::noisyImage(6, 5, 7);
        int written = 0;
        for (const FormatRow &row : formatTable()) {
            for (const QString &suffix : suffixesOf(row)) {
                QCOMPARE(writerNamed(suffix.toLatin1()), row.write ? &row : nullptr);
                QCOMPARE(writerNamed(suffix.toUpper().toLatin1()), row.write ? &row : nullptr);
            }
            if (!row.write)
                continue;
            QByteArray bytes;
            QVERIFY2(encodeImage(image, bytes, row.name), row.name);
            QCOMPARE(formatName(sniffFormat(bytesOf(bytes), {})), row.name);
            const ReadResult read = readImage(bytesOf(bytes));
            QVERIFY2(read, qPrintable(read.cause.text()));
            QCOMPARE(read.image.size(), image.size());
            ++written;
        }
        QVERIFY(written > 0);
        QVERIFY(!writerNamed("nope"));
    }

    // For every format decoded by our own code, a header that claims more than the limits is
    // refused as too large before any reader takes memory for the picture: the entry reads the
    // row's header and holds it to the limits.
    void headerOverLimitsRefused_data()
    {
        QTest::addColumn<QByteArray>("file");
        for (const FormatRow &row : formatTable())
            if (row.decodedBy == DecodedBy::Ours)
                QTest::addRow("%s", row.name) << hugeHeader(row.name);
    }

    void headerOverLimitsRefused()
    {
        QFETCH(QByteArray, file);
        QVERIFY2(!file.isEmpty(), "a format of our own without its file in hugeHeader()");
        const QString name = QStringLiteral("x.") + QLatin1String(QTest::currentDataTag());
        const FormatRow *row = sniffFormat(bytesOf(file), name);
        QCOMPARE(formatName(row), QTest::currentDataTag());
        QVERIFY2(row->header, "a format of our own without a header reader");
        NoPictureMemory memory;
        setPictureMemory(&memory);
        const ReadResult read = readImage(bytesOf(file), name);
        setPictureMemory(nullptr);
        QCOMPARE(read.cause.id(), Cause::TooLarge);
        QCOMPARE(memory.asked, std::size_t(0));
#if !defined(__SANITIZE_ADDRESS__) // its shadow memory needs an address space without a cap
        QCOMPARE(causeInCappedChild(file, name), int(Cause::TooLarge));
#endif
    }

    void opaqueCheck_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<bool>("opaque");
        QImage opaque(7, 3, QImage::Format_ARGB32);
        opaque.fill(0xFF102030u);
        QTest::newRow("every alpha 0xFF") << opaque << true;
        QImage last = opaque;
        // (6, 2) is the last pixel of the 7 x 3 image, so a check that stops a pixel or a row
        // short misses it. Writing to the copy detaches it and leaves opaque unchanged.
        last.setPixel(6, 2, 0xFE102030u);
        QTest::newRow("the last pixel at 0xFE") << last << false;
        QImage clear = opaque;
        // All the colour bits are set and only the alpha is 0, so a check that looks at the wrong
        // bits of the pixel would call it opaque.
        clear.setPixel(0, 1, 0x00FFFFFFu);
        QTest::newRow("one pixel transparent, colour bits set") << clear << false;
    }

    void opaqueCheck()
    {
        QFETCH(QImage, image);
        QFETCH(bool, opaque);
        QCOMPARE(everyPixelOpaque(image), opaque);
        // The stored form must follow the same answer: RGB32 when no pixel needs its alpha, ARGB32
        // as soon as one does.
        QCOMPARE(toStoredForm(image).format(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    }
};

// The guiless main starts a QCoreApplication, so the tests run without a display; QImage does not
// need one.
QTEST_GUILESS_MAIN(TstFormatTable)
#include "tst_formattable.moc"
