// HEIC/HEIF, AVIF and JPEG XL: pixels against the source the encoders were given, alpha, 10-bit
// samples, orientation, truncated files, size claims over the limits, hostile grids, and the
// libraries' silence. The fixtures are made here by the Debian encoders (heif-enc, avifenc, cjxl).

#include "codecs.h"
#include "core/causes.h"
#include "core/exif.h"
#include "imagefile.h"
#include "iso/isobmff.h"
#include "sniff.h"
#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cstdio>

using namespace picunite;
using namespace picunite::imagefiles;

namespace {

constexpr int Width = 61;
constexpr int Height = 43;

// Asymmetric, every channel varying on its own, alpha (when asked) over the whole range with
// transparent and opaque pixels: a flipped row, swapped channels or a premultiplied result shows.
QImage sourcePicture(bool alpha, int width = Width, int height = Height)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int a = alpha ? (x * 9 + y * 4) % 256 : 255;
            image.setPixel(x, y, qRgba((x * 37 + y * 11) & 255, (x * x + 3 * y) & 255, (x ^ (y * 7)) & 255, a));
        }
    return image;
}

// 10-bit samples, written as 16-bit PNG samples by bit replication so that any encoder's
// narrowing (shift or rounding) finds the 10-bit value again.
quint16 tenBitSample(int x, int y, int channel)
{
    const int values[3] = {(x * 17 + y * 5) % 1024, (x * x + y * 29) % 1024, ((x ^ y) * 13) % 1024};
    return quint16(values[channel]);
}

QImage tenBitPicture()
{
    QImage image(Width, Height, QImage::Format_RGBX64);
    for (int y = 0; y < Height; ++y) {
        auto *row = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < Width; ++x) {
            quint16 c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = quint16(tenBitSample(x, y, k) << 6 | tenBitSample(x, y, k) >> 4);
            row[x] = QRgba64::fromRgba64(c[0], c[1], c[2], 0xFFFF);
        }
    }
    return image;
}

// What a reader owes for the 10-bit picture: round(v * 255 / 1023).
QImage tenBitExpected()
{
    QImage image(Width, Height, QImage::Format_RGB32);
    auto narrow = [](int v) { return (v * 255 * 2 + 1023) / (2 * 1023); };
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            image.setPixel(x, y,
                qRgb(narrow(tenBitSample(x, y, 0)), narrow(tenBitSample(x, y, 1)), narrow(tenBitSample(x, y, 2))));
    return image;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ReadResult read(const QByteArray &bytes, const ReadOptions &options = {})
{
    return readImage({reinterpret_cast<const uchar *>(bytes.constData()), size_t(bytes.size())}, {}, options);
}

// libheif reads AVIF too: the HEIF reader's own conversion and checks, met with files only
// avifenc can make (exact 10-bit samples, turns, grids).
ReadResult readThroughLibheif(const QByteArray &bytes)
{
    return readHeif({reinterpret_cast<const uchar *>(bytes.constData()), size_t(bytes.size())}, {});
}

// Largest difference of any channel (alpha included) between two pictures of one size and form.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = test::stored(a, x, y);
            const QRgb q = test::stored(b, x, y);
            for (int shift = 0; shift < 32; shift += 8)
                largest = std::max(largest, std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)));
        }
    return largest;
}

// The orientation Exif numbers as a JPEG APP1 segment, placed right after SOI.
QByteArray withExifOrientation(QByteArray jpeg, int orientation)
{
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    const uchar entry[] = {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uchar(orientation), 0, 0, 0, 0, 0, 0, 0};
    tiff.append(reinterpret_cast<const char *>(entry), sizeof entry);
    QByteArray segment("\xFF\xE1", 2);
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 255)).append(body);
    return jpeg.insert(2, segment);
}

struct Encoder
{
    QString program;
    QStringList arguments; // %in and %out stand for the file names
};

const Encoder Avif{QStringLiteral("avifenc"), {QStringLiteral("-l"), QStringLiteral("%in"), QStringLiteral("%out")}};
const Encoder Avif10{QStringLiteral("avifenc"),
    {QStringLiteral("-l"), QStringLiteral("-d"), QStringLiteral("10"), QStringLiteral("%in"), QStringLiteral("%out")}};
const Encoder Jxl{
    QStringLiteral("cjxl"), {QStringLiteral("%in"), QStringLiteral("%out"), QStringLiteral("-d"), QStringLiteral("0")}};
const Encoder Jxl10{QStringLiteral("cjxl"),
    {QStringLiteral("%in"), QStringLiteral("%out"), QStringLiteral("-d"), QStringLiteral("0"),
        QStringLiteral("--override_bitdepth=10")}};
// Lossless HEIC needs the RGB matrix and full chroma as well as x265's lossless mode.
const Encoder Heic{QStringLiteral("heif-enc"),
    {QStringLiteral("-L"), QStringLiteral("-p"), QStringLiteral("chroma=444"),
        QStringLiteral("--matrix_coefficients=0"), QStringLiteral("%in"), QStringLiteral("-o"),
        QStringLiteral("%out")}};
const Encoder Heic10{QStringLiteral("heif-enc"),
    {QStringLiteral("-L"), QStringLiteral("-p"), QStringLiteral("chroma=444"),
        QStringLiteral("--matrix_coefficients=0"), QStringLiteral("-b"), QStringLiteral("10"), QStringLiteral("%in"),
        QStringLiteral("-o"), QStringLiteral("%out")}};

} // namespace

Q_DECLARE_METATYPE(Encoder)

class TestModern : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;

    // Runs the encoder on `input` (written as PNG, or as the given bytes) and gives the file it made.
    QByteArray encode(const Encoder &encoder, const QByteArray &input, const QString &inputSuffix,
        const QString &outputSuffix, bool *skipped)
    {
        *skipped = QStandardPaths::findExecutable(encoder.program).isEmpty();
        if (*skipped)
            return {};
        const QString stem = m_dir.filePath(QStringLiteral("f%1").arg(++m_files));
        const QString in = stem + inputSuffix;
        const QString out = stem + outputSuffix;
        QFile file(in);
        if (!file.open(QIODevice::WriteOnly) || file.write(input) != input.size())
            return {};
        file.close();
        QStringList arguments = encoder.arguments;
        arguments.replaceInStrings(QStringLiteral("%in"), in);
        arguments.replaceInStrings(QStringLiteral("%out"), out);
        QProcess process;
        process.start(encoder.program, arguments);
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            qWarning("%s failed: %s", qPrintable(encoder.program), process.readAllStandardError().constData());
        return fileBytes(out);
    }

    QByteArray encodePicture(const Encoder &encoder, const QImage &picture, const QString &suffix, bool *skipped)
    {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "png").write(picture);
        return encode(encoder, png, QStringLiteral(".png"), suffix, skipped);
    }

#define ENCODE(var, encoder, picture, suffix)                                                                          \
    bool skipped_##var = false;                                                                                        \
    const QByteArray var = encodePicture((encoder), (picture), (suffix), &skipped_##var);                              \
    if (skipped_##var)                                                                                                 \
        QSKIP(qPrintable((encoder).program + QStringLiteral(" is not installed")));                                    \
    QVERIFY2(!var.isEmpty(), "the encoder made no file")

private slots:
    // Recognised by the ftyp box, never by the name: the major brand decides where it names a
    // codec; a generic one (mif1) leaves it to the compatible brands.
    void recognisedByBrands_data()
    {
        QTest::addColumn<QByteArray>("major");
        QTest::addColumn<QByteArray>("compatible");
        QTest::addColumn<int>("format");
        QTest::newRow("avif") << QByteArray("avif") << QByteArray("mif1miaf") << int(Format::Avif);
        QTest::newRow("heic") << QByteArray("heic") << QByteArray("mif1heic") << int(Format::Heif);
        QTest::newRow("heic that also lists avif") << QByteArray("heic") << QByteArray("mif1avif") << int(Format::Heif);
        QTest::newRow("mif1 with avif") << QByteArray("mif1") << QByteArray("miafavif") << int(Format::Avif);
        QTest::newRow("mif1 alone") << QByteArray("mif1") << QByteArray("miaf") << int(Format::Heif);
        QTest::newRow("an MP4 video") << QByteArray("isom") << QByteArray("iso2mp41") << int(Format::Unknown);
    }

    void recognisedByBrands()
    {
        QFETCH(QByteArray, major);
        QFETCH(QByteArray, compatible);
        QFETCH(int, format);
        QByteArray box = QByteArray(4, '\0') + "ftyp" + major + QByteArray(4, '\0') + compatible;
        qToBigEndian(quint32(box.size()), box.data());
        const Bytes bytes(reinterpret_cast<const uchar *>(box.constData()), std::size_t(box.size()));
        QCOMPARE(int(sniffFormat(bytes, QStringLiteral("picture.avif"))), format);
    }

    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void lossless_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<bool>("grey"); // a one-channel file, expanded to equal R, G and B
        QTest::addColumn<int>("tolerance");
        QTest::newRow("avif: rgb") << Avif << ".avif" << false << false << 0;
        QTest::newRow("avif: alpha") << Avif << ".avif" << true << false << 0;
        QTest::newRow("avif: grey") << Avif << ".avif" << false << true << 0;
        QTest::newRow("jxl: rgb") << Jxl << ".jxl" << false << false << 0;
        QTest::newRow("jxl: alpha") << Jxl << ".jxl" << true << false << 0;
        QTest::newRow("jxl: grey") << Jxl << ".jxl" << false << true << 0;
        // x265's lossless mode goes through its own 4:4:4 round trip, within one level.
        QTest::newRow("heic: rgb") << Heic << ".heic" << false << false << 1;
        QTest::newRow("heic: alpha") << Heic << ".heic" << true << false << 1;
        QTest::newRow("heic: grey") << Heic << ".heic" << false << true << 1;
    }

    void lossless()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        QFETCH(bool, alpha);
        QFETCH(bool, grey);
        QFETCH(int, tolerance);
        const QImage source
            = grey ? sourcePicture(false).convertToFormat(QImage::Format_Grayscale8) : sourcePicture(alpha);
        ENCODE(file, encoder, source, suffix);
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause));
        QCOMPARE(result.image.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        QCOMPARE(result.image.size(), source.size());
        const QImage expected = grey ? source.convertToFormat(QImage::Format_RGB32) : source;
        if (tolerance == 0)
            COMPARE_IMAGES(result.image, expected);
        else
            QVERIFY(largestDifference(result.image, expected) <= tolerance);
    }

    void tenBit_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("throughLibheif");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("avif") << Avif10 << ".avif" << false << 0;
        QTest::newRow("jxl") << Jxl10 << ".jxl" << false << 0;
        QTest::newRow("heif reader, exact avif samples") << Avif10 << ".avif" << true << 0;
        // heif-enc's own 16- to 10-bit step is off by one now and then (seen: 6534 gives 103).
        QTest::newRow("heic") << Heic10 << ".heic" << false << 1;
    }

    // Rounded over the full range: 3 becomes 1 (a shift would give 0), 1021 becomes 254.
    void tenBit()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        QFETCH(bool, throughLibheif);
        QFETCH(int, tolerance);
        ENCODE(file, encoder, tenBitPicture(), suffix);
        const ReadResult result = throughLibheif ? readThroughLibheif(file) : read(file);
        QVERIFY2(result, qPrintable(result.cause));
        QCOMPARE(result.image.format(), QImage::Format_RGB32);
        if (tolerance == 0)
            COMPARE_IMAGES(result.image, tenBitExpected());
        else
            QVERIFY(largestDifference(result.image, tenBitExpected()) <= tolerance);
    }

    void orientation_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<int>("orientation");
        // avifenc turns Exif's orientation into irot/imir and keeps the Exif block; heif-enc keeps
        // the Exif block alone; cjxl moves it into the JPEG XL header. Each is to be turned once.
        for (int orientation : {2, 3, 6, 7, 8}) {
            QTest::addRow("avif: exif %d", orientation) << Avif << ".avif" << orientation;
            QTest::addRow("heic: exif %d", orientation) << Heic << ".heic" << orientation;
            QTest::addRow("jxl: exif %d", orientation) << Jxl << ".jxl" << orientation;
        }
    }

    // The same JPEG with and without an orientation, through the same encoder: the oriented file
    // reads as the plain one turned by our one Exif rule.
    void orientation()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        QFETCH(int, orientation);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(95);
        writer.write(sourcePicture(false));
        bool skipped = false;
        const QByteArray plain = encode(encoder, jpeg, QStringLiteral(".jpg"), suffix, &skipped);
        if (skipped)
            QSKIP(qPrintable(encoder.program + QStringLiteral(" is not installed")));
        const QByteArray turned
            = encode(encoder, withExifOrientation(jpeg, orientation), QStringLiteral(".jpg"), suffix, &skipped);
        const ReadResult upright = read(plain);
        const ReadResult oriented = read(turned);
        QVERIFY2(upright, qPrintable(upright.cause));
        QVERIFY2(oriented, qPrintable(oriented.cause));
        COMPARE_IMAGES(oriented.image, orientImage(upright.image, orientation));
    }

    void premultiplied_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("premultiplyInput"); // heif-enc takes premultiplied pixels and marks them
        QTest::addColumn<bool>("throughLibheif");
        QTest::addColumn<int>("tolerance"); // x265's one level, scaled by up to 255 / 128
        Encoder avif = Avif;
        avif.arguments.prepend(QStringLiteral("-p"));
        Encoder heic = Heic;
        heic.arguments.prepend(QStringLiteral("--premultiplied-alpha"));
        QTest::newRow("avif") << avif << ".avif" << false << false << 2;
        QTest::newRow("avif, heif reader") << avif << ".avif" << false << true << 2;
        QTest::newRow("heic") << heic << ".heic" << true << false << 4;
    }

    // A file that declares premultiplied colour comes out straight. Premultiplied 8-bit colour
    // keeps little of a nearly transparent pixel, so the colour is compared where alpha is at least
    // half; there a premultiplied result would be off by up to half the value.
    void premultiplied()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        QFETCH(bool, premultiplyInput);
        QFETCH(bool, throughLibheif);
        QFETCH(int, tolerance);
        const QImage source = sourcePicture(true);
        QImage input = source;
        if (premultiplyInput)
            for (int y = 0; y < Height; ++y)
                for (int x = 0; x < Width; ++x)
                    input.setPixel(x, y, qPremultiply(source.pixel(x, y)));
        ENCODE(file, encoder, input, suffix);
        const ReadResult result = throughLibheif ? readThroughLibheif(file) : read(file);
        QVERIFY2(result, qPrintable(result.cause));
        QCOMPARE(result.image.format(), QImage::Format_ARGB32);
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                const QRgb want = source.pixel(x, y);
                const QRgb got = result.image.pixel(x, y);
                QVERIFY(std::abs(qAlpha(got) - qAlpha(want)) <= 1);
                if (qAlpha(want) < 128)
                    continue;
                for (int shift : {0, 8, 16})
                    QVERIFY2(std::abs(int((got >> shift) & 255) - int((want >> shift) & 255)) <= tolerance,
                        qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                       .arg(x)
                                       .arg(y)
                                       .arg(got, 8, 16)
                                       .arg(want, 8, 16)));
            }
    }

    void heifTurns_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("orientation");
        QTest::newRow("irot 1: a quarter counter-clockwise") << QStringList{"--irot", "1"} << 8;
        QTest::newRow("irot 2") << QStringList{"--irot", "2"} << 3;
        QTest::newRow("irot 3: a quarter clockwise") << QStringList{"--irot", "3"} << 6;
        QTest::newRow("imir 0: top and bottom") << QStringList{"--imir", "0"} << 4;
        QTest::newRow("imir 1: left and right") << QStringList{"--imir", "1"} << 2;
        QTest::newRow("irot 1, then imir 0") << QStringList{"--irot", "1", "--imir", "0"} << 5;
        QTest::newRow("irot 1, then imir 1") << QStringList{"--irot", "1", "--imir", "1"} << 7;
    }

    // The container's own turns, from a lossless source: through libavif (turned by us) and
    // through libheif (which turns it itself, once), both against Exif's numbering of the same
    // turn. libheif 1.15 leaves an alpha plane unturned when only the colour item carries the
    // turn, as avifenc writes it, so its rows are opaque.
    void heifTurns()
    {
        QFETCH(QStringList, options);
        QFETCH(int, orientation);
        Encoder encoder = Avif;
        encoder.arguments = options + encoder.arguments;
        for (const bool alpha : {true, false}) {
            const QImage source = sourcePicture(alpha);
            ENCODE(file, encoder, source, QStringLiteral(".avif"));
            const QImage expected = orientImage(source, orientation);
            const ReadResult result = alpha ? read(file) : readThroughLibheif(file);
            QVERIFY2(result, qPrintable(result.cause));
            COMPARE_IMAGES(result.image, expected);
        }
    }

    void truncated_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<double>("kept");
        for (double kept : {0.5, 0.95}) {
            QTest::addRow("avif: %d%% kept", int(kept * 100)) << Avif << ".avif" << kept;
            QTest::addRow("jxl: %d%% kept", int(kept * 100)) << Jxl << ".jxl" << kept;
            QTest::addRow("heic: %d%% kept", int(kept * 100)) << Heic << ".heic" << kept;
        }
    }

    void truncated()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        QFETCH(double, kept);
        ENCODE(file, encoder, sourcePicture(true), suffix);
        const ReadResult result = read(file.left(qsizetype(file.size() * kept)));
        QVERIFY(!result);
        QCOMPARE(result.cause.id(), Cause::Truncated);
    }

    void overLimits_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("avif") << Avif << ".avif";
        QTest::newRow("jxl") << Jxl << ".jxl";
        QTest::newRow("heic") << Heic << ".heic";
    }

    // Refused from the header with the usual text, under the caller's limits.
    void overLimits()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        ENCODE(file, encoder, sourcePicture(false), suffix);
        ReadOptions narrow;
        narrow.limits = {60, 60 * 60};
        QCOMPARE(read(file, narrow).cause, causes::tooLarge(Width, Height, 60));
        narrow.limits = {100, 2000};
        QCOMPARE(read(file, narrow).cause, causes::tooLarge(Width, Height, 100));
    }

    void sizeClaim_data()
    {
        QTest::addColumn<Encoder>("encoder");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("avif") << Avif << ".avif";
        QTest::newRow("heic") << Heic << ".heic";
    }

    // A container whose ispe claims 40000 x 30000 over a 61 x 43 picture: refused from the claim,
    // before any decoder sees the stream.
    void sizeClaim()
    {
        QFETCH(Encoder, encoder);
        QFETCH(QString, suffix);
        ENCODE(file, encoder, sourcePicture(false), suffix);
        // Every ispe: heif-enc writes an odd-sized picture as a one-tile grid over a padded tile.
        QByteArray lying = file;
        for (qsizetype at = lying.indexOf("ispe"); at > 0; at = lying.indexOf("ispe", at + 4)) {
            qToBigEndian<quint32>(40000, lying.data() + at + 8);
            qToBigEndian<quint32>(30000, lying.data() + at + 12);
        }
        QCOMPARE(read(lying).cause, causes::tooLarge(40000, 30000, WindowLimits.maxSide));
    }

    void grid_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("tileWidth");
        QTest::addColumn<int>("tileHeight");
        QTest::addColumn<int>("tiles");
        QTest::addColumn<bool>("nested");
        QTest::addColumn<quint32>("tileBytes");
        QTest::addColumn<Cause>("cause");
        const Cause damaged = causes::damaged();
        QTest::newRow("tiles far larger than the picture") << 2 << 2 << 16000 << 16000 << 4 << false << 16u << damaged;
        QTest::newRow("one column too many") << 1 << 3 << 32 << 64 << 3 << false << 16u << damaged;
        QTest::newRow("tiles short of the picture") << 2 << 2 << 16 << 16 << 4 << false << 16u << damaged;
        QTest::newRow("fewer tiles than rows x columns") << 2 << 2 << 32 << 32 << 3 << false << 16u << damaged;
        QTest::newRow("a tile that is a grid itself") << 1 << 2 << 32 << 64 << 2 << true << 16u << damaged;
        QTest::newRow("tile over the limits") << 1 << 1 << 20000 << 20000 << 1 << false << 16u << damaged;
        // A well-formed grid whose tiles' bytes lie beyond the end of a file that is not cut short.
        QTest::newRow("tile bytes outside the file") << 1 << 2 << 32 << 64 << 2 << false << (1u << 30) << damaged;
    }

    // A HEIF whose primary item is a 64 x 64 grid; the tiles carry no coded data, so any of these
    // that reached the decoder would fail there after the allocations we guard against.
    void grid()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(int, tileWidth);
        QFETCH(int, tileHeight);
        QFETCH(int, tiles);
        QFETCH(bool, nested);
        QFETCH(quint32, tileBytes);
        QFETCH(Cause, cause);
        const QByteArray file = gridFile(rows, columns, tileWidth, tileHeight, tiles, nested, tileBytes);
        QCOMPARE(read(file).cause.id(), cause.id());
    }

    void itemCap_data()
    {
        QTest::addColumn<int>("unusedItems");
        QTest::addColumn<bool>("refused");
        QTest::newRow("65000 items") << 65000 << false;
        QTest::newRow("70000 items") << 70000 << true;
    }

    // Each item read costs memory for a few bytes of file, so past 65536 the file is refused as a
    // whole rather than read in part (a part read would let junk items hide a hostile grid).
    void itemCap()
    {
        QFETCH(int, unusedItems);
        QFETCH(bool, refused);
        const QByteArray file = gridFile(1, 2, 32, 64, 2, false, 16, unusedItems);
        const Bytes bytes{reinterpret_cast<const uchar *>(file.constData()), size_t(file.size())};
        const isobmff::Structure structure = isobmff::readStructure(bytes);
        QCOMPARE(structure.tooMany, refused);
        QCOMPARE(isobmff::checkBacked(structure, bytes).isEmpty(), !refused);
    }

    // A well-formed grid passes the check and decodes: avifenc writes real ones, and libheif reads
    // AVIF too, so our check of the grid meets a valid grid there.
    void validGrid()
    {
        Encoder encoder = Avif;
        encoder.arguments = QStringList{"--grid", "3x2"} + encoder.arguments; // columns x rows
        const QImage source = sourcePicture(false, 192, 128);
        ENCODE(file, encoder, source, QStringLiteral(".avif"));
        const ReadResult viaHeif = readThroughLibheif(file);
        QVERIFY2(viaHeif, qPrintable(viaHeif.cause));
        COMPARE_IMAGES(viaHeif.image, source);
        const ReadResult viaAvif = read(file);
        QVERIFY2(viaAvif, qPrintable(viaAvif.cause));
        COMPARE_IMAGES(viaAvif.image, source);
    }

    // An AVIF image sequence gives its first frame, not the second. libheif reads items only: to
    // it the same file with its items gone is a kind it does not read.
    void sequence()
    {
        const QString second = m_dir.filePath(QStringLiteral("second.png"));
        QVERIFY(QImageWriter(second, "png").write(sourcePicture(true).mirrored(true, false)));
        Encoder encoder = Avif;
        encoder.arguments = QStringList{QStringLiteral("-l"), QStringLiteral("%in"), second, QStringLiteral("%out")};
        const QImage first = sourcePicture(true);
        ENCODE(file, encoder, first, QStringLiteral(".avif"));
        QVERIFY(file.contains("moov"));
        QByteArray trackOnly = file;
        const qsizetype meta = trackOnly.indexOf("meta");
        QVERIFY(meta > 0);
        trackOnly.replace(meta, 4, "free");
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause));
        COMPARE_IMAGES(result.image, first);
        const ReadResult items = readThroughLibheif(file);
        QVERIFY2(items, qPrintable(items.cause));
        COMPARE_IMAGES(items.image, first);
        QCOMPARE(readThroughLibheif(trackOnly).cause.id(), Cause::UnsupportedVariant);
    }

    // Broken files of each kind, read in a child process: nothing may reach its stderr.
    void silence()
    {
        const QImage source = sourcePicture(true);
        QStringList files;
        for (const auto &[encoder, suffix] : {std::pair{Avif, QStringLiteral(".avif")},
                 std::pair{Jxl, QStringLiteral(".jxl")}, std::pair{Heic, QStringLiteral(".heic")}}) {
            ENCODE(file, encoder, source, suffix);
            for (const double kept : {0.1, 0.5, 0.9}) {
                QByteArray broken = file.left(qsizetype(file.size() * kept));
                files << writeFile(broken);
                // The same length with the coded data scrambled.
                broken = file;
                for (qsizetype i = file.size() / 3; i < file.size(); i += 7)
                    broken[i] = char(broken[i] ^ 0x5A);
                files << writeFile(broken);
            }
            files << writeFile(gridFile(2, 2, 16000, 16000, 4, false));
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PICUNITE_MODERN_DECODE"), files.join(QLatin1Char('\n')));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(child.readAllStandardError()), QString());
        QCOMPARE(child.readAllStandardOutput().count('\n'), files.size()); // every file was read
    }

private:
    QString writeFile(const QByteArray &bytes)
    {
        const QString name = m_dir.filePath(QStringLiteral("broken%1").arg(++m_files));
        QFile file(name);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return name;
    }

    static QByteArray box(const char *type, const QByteArray &body)
    {
        QByteArray out(4, '\0');
        qToBigEndian<quint32>(quint32(body.size() + 8), out.data());
        return out + QByteArray(type, 4) + body;
    }
    static QByteArray fullBox(const char *type, const QByteArray &body)
    {
        return box(type, QByteArray(4, '\0') + body);
    }
    static QByteArray be(quint32 value, int bytes)
    {
        QByteArray out;
        for (int i = bytes - 1; i >= 0; --i)
            out.append(char((value >> (8 * i)) & 255));
        return out;
    }

    // Item 1 is a 64 x 64 grid of `rows` x `columns` over `tiles` items of the given size, each
    // said to hold `tileBytes` bytes from the start of the file; `unusedItems` more items beside.
    static QByteArray gridFile(int rows, int columns, int tileWidth, int tileHeight, int tiles, bool nested,
        quint32 tileBytes = 16, int unusedItems = 0)
    {
        const QByteArray ftyp = box("ftyp", QByteArray("heic") + be(0, 4) + "mif1heic");
        const QByteArray hdlr = fullBox("hdlr", be(0, 4) + "pict" + QByteArray(12, '\0') + QByteArray(1, '\0'));
        const QByteArray pitm = fullBox("pitm", be(1, 2));
        QByteArray entries = be(quint32(tiles + 1), 2);
        auto infe = [](int id, const char *type) {
            return box(
                "infe", QByteArray("\x02\0\0\0", 4) + be(quint32(id), 2) + be(0, 2) + type + QByteArray(1, '\0'));
        };
        entries += infe(1, "grid");
        for (int i = 0; i < tiles; ++i)
            entries += infe(2 + i, nested && i == 0 ? "grid" : "hvc1");
        for (int i = 0; i < unusedItems; ++i)
            entries += box("infe", QByteArray("\x03\0\0\0", 4) + be(quint32(1000 + i), 4) + be(0, 2) + "mime" + '\0');
        const QByteArray iinf = fullBox("iinf", entries);
        QByteArray dimg = be(1, 2) + be(quint32(tiles), 2);
        for (int i = 0; i < tiles; ++i)
            dimg += be(quint32(2 + i), 2);
        const QByteArray iref = fullBox("iref", box("dimg", dimg));
        auto ispe = [](int w, int h) { return fullBox("ispe", be(quint32(w), 4) + be(quint32(h), 4)); };
        const QByteArray ipco = box("ipco", ispe(64, 64) + ispe(tileWidth, tileHeight));
        QByteArray associations = be(quint32(tiles + 1), 4);
        for (int id = 1; id <= tiles + 1; ++id)
            associations += be(quint32(id), 2) + be(1, 1) + be(id == 1 ? 0x81 : 0x82, 1);
        const QByteArray ipma = fullBox("ipma", associations);
        const QByteArray iprp = box("iprp", ipco + ipma);
        const QByteArray grid
            = be(0, 1) + be(0, 1) + be(quint32(rows - 1), 1) + be(quint32(columns - 1), 1) + be(64, 2) + be(64, 2);
        const QByteArray idat = box("idat", grid);
        // iloc version 1: the grid's descriptor in idat (construction method 1), tiles nowhere.
        QByteArray locations = QByteArray("\x44\x00", 2) + be(quint32(tiles + 1), 2);
        locations += be(1, 2) + be(1, 2) + be(0, 2) + be(1, 2) + be(0, 4) + be(quint32(grid.size()), 4);
        for (int i = 0; i < tiles; ++i)
            locations += be(quint32(2 + i), 2) + be(0, 2) + be(0, 2) + be(1, 2) + be(0, 4) + be(tileBytes, 4);
        const QByteArray iloc = box("iloc", QByteArray("\x01\0\0\0", 4) + locations);
        const QByteArray meta = fullBox("meta", hdlr + pitm + iinf + iref + iprp + iloc + idat);
        return ftyp + meta + box("mdat", QByteArray(16 * tiles, '\0'));
    }
};

// Started as a child by the silence test: reads every file named in PICUNITE_MODERN_DECODE and
// prints one line for each on stdout, so that stderr holds only what the libraries write.
int main(int argc, char *argv[])
{
    const QByteArray list = qgetenv("PICUNITE_MODERN_DECODE");
    if (!list.isEmpty()) {
        QCoreApplication app(argc, argv);
        for (const QByteArray &name : list.split('\n'))
            std::printf("%s\n", readImageFile(QString::fromLocal8Bit(name)) ? "read" : "refused");
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestModern test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modern.moc"
