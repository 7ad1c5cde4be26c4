// The table of formats (formats.h) against what is said and done elsewhere: the documentation's
// lists, the fuzz targets, the signatures tried in the table's order, and the writers.

#include "core/pixelform.h"
#include "formats.h"
#include "options.h"
#include "testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

Bytes bytesOf(const QByteArray &data)
{
    return {reinterpret_cast<const uchar *>(data.constData()), std::size_t(data.size())};
}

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
    QString list = text.mid(start, text.indexOf(end, start) - start).simplified();
    static const QRegularExpression note(QStringLiteral("\\s*\\([^)]*\\)"));
    list.remove(note);
    list.replace(QLatin1String(" and "), QLatin1String(", "));
    QStringList items;
    for (const QString &item : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        items << item.trimmed();
    return items;
}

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
    static const QRegularExpression next(QStringLiteral("\n\\.(TP|SH)"));
    const QRegularExpressionMatch end = next.match(manual, from);
    const QString paragraph = manual.mid(from, end.hasMatch() ? end.capturedStart() - from : -1);
    static const QRegularExpression bold(QStringLiteral("\\\\fB([a-z0-9]+)\\\\fR"));
    QStringList words;
    for (auto it = bold.globalMatch(paragraph); it.hasNext();)
        words << it.next().captured(1);
    return words;
}

// A file's first bytes that carry the format's signature and nothing more. No default: a format
// added without its sample fails the build (-Wswitch).
QByteArray signatureSample(Format format)
{
    switch (format) {
    case Format::Bmp:
        return QByteArray("BM") + QByteArray(14, '\0');
    case Format::Png:
        return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(8, '\0');
    case Format::Jpeg:
        return QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(12, '\0');
    case Format::Gif:
        return QByteArray("GIF89a") + QByteArray(10, '\0');
    case Format::Webp:
        return QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16);
    case Format::Tiff:
        return QByteArray("MM\0*\0\0\0\x08", 8) + QByteArray(8, '\0');
    case Format::Jxl:
        return QByteArray("\xFF\x0A", 2) + QByteArray(14, '\x55');
    case Format::Heif:
        return QByteArray("\0\0\0\x18"
                          "ftypheic\0\0\0\0mif1heic",
            24);
    case Format::Avif:
        return QByteArray("\0\0\0\x18"
                          "ftypavif\0\0\0\0mif1miaf",
            24);
    case Format::Ico:
        return QByteArray("\0\0\x01\0\x01\0", 6) + QByteArray(10, '\x20');
    case Format::Cur:
        return QByteArray("\0\0\x02\0\x01\0", 6) + QByteArray(10, '\x20');
    case Format::Pnm:
        return QByteArray("P6 1 1 255\n\0\0\0", 14);
    case Format::Xpm:
        return QByteArray("/* XPM */\nstatic char *x[] = {\n");
    case Format::Xbm:
        return QByteArray("#define x_width 1\n#define x_height 1\n");
    case Format::Tga:
        return QByteArray("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x18\0", 18);
    case Format::Unknown:
        break;
    }
    return {};
}

} // namespace

class TstFormatTable : public QObject
{
    Q_OBJECT

private slots:
    // The formats the README, the manual page and --help name are exactly the table's.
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
    }

    void documentationListsTheTable()
    {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, table);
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
            if (row.decoder == Decoder::Ours)
                QVERIFY2(target != QLatin1String("fuzz_load"), row.label);
        }
    }

    // Each row's signature recognises its format, and the table's order settles the overlaps.
    void sniffing_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format");
        for (const FormatRow &row : formatTable()) {
            const QByteArray sample = signatureSample(row.format);
            QTest::addRow("%s", row.name)
                << sample << (row.matches ? QString() : QStringLiteral("x.tga")) << int(row.format);
        }
        QTest::newRow("an icon's bytes named .tga are a TGA")
            << signatureSample(Format::Ico) << QStringLiteral("x.TGA") << int(Format::Tga);
        QTest::newRow("a PNG named .tga is a PNG")
            << signatureSample(Format::Png) << QStringLiteral("x.tga") << int(Format::Png);
        QTest::newRow("a 256-byte ftyp box is not an icon")
            << QByteArray("\0\0\x01\0ftypheic\0\0\0\0mif1", 20) << QString() << int(Format::Heif);
        QTest::newRow("XPM's mark inside a PNG")
            << signatureSample(Format::Png) + "/* XPM */" << QString() << int(Format::Png);
        QTest::newRow("a TGA's bytes without the suffix")
            << signatureSample(Format::Tga) << QStringLiteral("x.bmp") << int(Format::Unknown);
    }

    void sniffing()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, name);
        QFETCH(int, format);
        QCOMPARE(formatName(sniffFormat(bytesOf(head), name)), formatName(Format(format)));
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

    void opaqueCheck_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<bool>("opaque");
        QImage opaque(7, 3, QImage::Format_ARGB32);
        opaque.fill(0xFF102030u);
        QTest::newRow("every alpha 0xFF") << opaque << true;
        QImage last = opaque;
        last.setPixel(6, 2, 0xFE102030u);
        QTest::newRow("the last pixel at 0xFE") << last << false;
        QImage clear = opaque;
        clear.setPixel(0, 1, 0x00FFFFFFu);
        QTest::newRow("one pixel transparent, colour bits set") << clear << false;
    }

    void opaqueCheck()
    {
        QFETCH(QImage, image);
        QFETCH(bool, opaque);
        QCOMPARE(everyPixelOpaque(image), opaque);
        QCOMPARE(toStoredForm(image).format(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    }
};

QTEST_GUILESS_MAIN(TstFormatTable)
#include "tst_formattable.moc"
