// HEIC/HEIF, AVIF and JPEG XL: pixels against the source the encoders were given, alpha, 10-bit
// samples, orientation, truncated files, size claims over the limits, hostile grids, and the
// libraries' silence. The fixtures are made here by the Debian encoders (heif-enc, avifenc, cjxl).

#include "imagefiles/avif/aviffile.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/formats.h"
#include "imagefiles/heif/heiffile.h"
#include "imagefiles/heifavifjxl/moduleinterface.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/iso/isobmff.h"
#include "imagefiles/jxl/jxlfile.h"
#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <avif/avif.h>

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
    QVERIFY2(!(var).isEmpty(), "the encoder made no file")

private slots:
    // Recognised by the ftyp box, never by the name: the major brand decides where it names a
    // codec; a generic one (mif1) leaves it to the compatible brands.
    void recognisedByBrands_data()
    {
        QTest::addColumn<QByteArray>("major");
        QTest::addColumn<QByteArray>("compatible");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("avif") << QByteArray("avif") << QByteArray("mif1miaf") << QByteArray("avif");
        QTest::newRow("heic") << QByteArray("heic") << QByteArray("mif1heic") << QByteArray("heif");
        QTest::newRow("heic that also lists avif")
            << QByteArray("heic") << QByteArray("mif1avif") << QByteArray("heif");
        QTest::newRow("mif1 with avif") << QByteArray("mif1") << QByteArray("miafavif") << QByteArray("avif");
        QTest::newRow("mif1 alone") << QByteArray("mif1") << QByteArray("miaf") << QByteArray("heif");
        QTest::newRow("an MP4 video") << QByteArray("isom") << QByteArray("iso2mp41") << QByteArray();
    }

    void recognisedByBrands()
    {
        QFETCH(QByteArray, major);
        QFETCH(QByteArray, compatible);
        QFETCH(QByteArray, format);
        QByteArray box = QByteArray(4, '\0') + "ftyp" + major + QByteArray(4, '\0') + compatible;
        qToBigEndian(quint32(box.size()), box.data());
        const Bytes bytes(reinterpret_cast<const uchar *>(box.constData()), std::size_t(box.size()));
        QCOMPARE(QByteArray(formatName(sniffFormat(bytes, QStringLiteral("picture.avif")))), format);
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
        QVERIFY2(result, qPrintable(result.cause.text()));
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
        QVERIFY2(result, qPrintable(result.cause.text()));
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
        QVERIFY2(upright, qPrintable(upright.cause.text()));
        QVERIFY2(oriented, qPrintable(oriented.cause.text()));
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
        QVERIFY2(result, qPrintable(result.cause.text()));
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
            QVERIFY2(result, qPrintable(result.cause.text()));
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
        QVERIFY2(viaHeif, qPrintable(viaHeif.cause.text()));
        COMPARE_IMAGES(viaHeif.image, source);
        const ReadResult viaAvif = read(file);
        QVERIFY2(viaAvif, qPrintable(viaAvif.cause.text()));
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
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, first);
        const ReadResult items = readThroughLibheif(file);
        QVERIFY2(items, qPrintable(items.cause.text()));
        COMPARE_IMAGES(items.image, first);
        QCOMPARE(readThroughLibheif(trackOnly).cause.id(), Cause::UnsupportedVariant);
    }

    void sequenceAlpha_data()
    {
        QTest::addColumn<QString>("depth");
        QTest::newRow("8 bits") << QStringLiteral("8");
        QTest::newRow("10 bits") << QStringLiteral("10");
        QTest::newRow("12 bits") << QStringLiteral("12");
    }

    // A sequence whose alpha is in its track alone, its first frame's colours also an item (whose
    // alpha item is made one libavif does not know): the first frame with its alpha, as libavif
    // reads the sequence.
    void sequenceAlpha()
    {
        QFETCH(QString, depth);
        const QString second = m_dir.filePath(QStringLiteral("second.png"));
        QVERIFY(QImageWriter(second, "png").write(sourcePicture(true).mirrored(true, false)));
        Encoder encoder = Avif;
        encoder.arguments = QStringList{QStringLiteral("-d"), depth, QStringLiteral("-s"), QStringLiteral("8"),
            QStringLiteral("%in"), second, QStringLiteral("%out")};
        ENCODE(file, encoder, sourcePicture(true), QStringLiteral(".avif"));
        QByteArray colourItem = file;
        const qsizetype urn = colourItem.indexOf("auxiliary:alpha");
        QVERIFY(urn > 0 && urn < colourItem.indexOf("moov"));
        colourItem[urn + 14] = 'X';
        const QImage expected = libavifBestQuality(colourItem);
        QVERIFY(expected.hasAlphaChannel());
        const ReadResult result = read(colourItem);
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, expected);
    }

    void avifColours_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("wide"); // from the 16-bit source
        QTest::newRow("4:2:0, 10 bits") << QStringList{"-y", "420", "-d", "10"} << true;
        QTest::newRow("4:2:0, 10 bits, limited range") << QStringList{"-y", "420", "-d", "10", "-r", "l"} << true;
        QTest::newRow("4:2:0, 8 bits") << QStringList{"-y", "420"} << false;
        QTest::newRow("4:2:2, 12 bits") << QStringList{"-y", "422", "-d", "12"} << true;
        QTest::newRow("4:4:4, 8 bits") << QStringList{"-y", "444"} << false;
    }

    // Lossy AVIF against libavif's own best-quality conversion (bilinear chroma, no libyuv),
    // pixel for pixel: libyuv's nearest chroma and 6-bit matrices are several levels off.
    void avifColours()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, wide);
        Encoder encoder = Avif;
        encoder.arguments = options + QStringList{"-s", "8", "%in", "%out"};
        ENCODE(file, encoder, wide ? tenBitPicture() : sourcePicture(false), QStringLiteral(".avif"));
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, libavifBestQuality(file));
    }

    void throughLibheif_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<bool>("emptySecond"); // else the second ipma holds every item but the first
        QTest::newRow("second ipma empty") << QStringList{"-l"} << false << true;
        QTest::newRow("alpha's associations in the second ipma") << QStringList{"-l"} << true << false;
        QTest::newRow("4:2:0, 10 bits, second ipma empty") << QStringList{"-y", "420", "-d", "10"} << false << true;
        QTest::newRow("4:2:0, 8 bits, alpha in the second ipma") << QStringList{"-y", "420"} << true << false;
    }

    // A second ipma box of the same version and flags, which libavif 0.11 refuses and libheif
    // reads: the same pixels as the file with one ipma, libavif's conversion on both routes.
    void throughLibheif()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, alpha);
        QFETCH(bool, emptySecond);
        Encoder encoder = Avif;
        encoder.arguments = options + QStringList{"-s", "8", "%in", "%out"};
        ENCODE(file, encoder, options.contains("10") ? tenBitPicture() : sourcePicture(alpha), QStringLiteral(".avif"));
        const QByteArray split = splitIpma(file, emptySecond);
        QVERIFY(split.count("ipma") == 2);
        const ReadResult one = read(file);
        QVERIFY2(one, qPrintable(one.cause.text()));
        const ReadResult two = read(split);
        QVERIFY2(two, qPrintable(two.cause.text()));
        COMPARE_IMAGES(two.image, one.image);
    }

    void cleanAperture_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<qint32>>("clap"); // width, height, horizontal and vertical offsets: N, D each
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<bool>("libheifReads");
        const QStringList subsampled{"-y", "420"};
        const QStringList lossless{"-l"};
        // Left 0.5 + 30 - 19.5 = 11, top -0.5 + 21 - 14.5 = 6: an odd offset, which libavif's check
        // refuses for 4:2:0 planes; the picture is cropped after conversion.
        QTest::newRow("4:2:0, odd offset")
            << subsampled << QList<qint32>{40, 1, 30, 1, 1, 2, -1, 2} << QRect(11, 6, 40, 30) << true;
        QTest::newRow("4:4:4, whole edges")
            << lossless << QList<qint32>{40, 1, 30, 1, 1, 2, 1, 2} << QRect(11, 7, 40, 30) << true;
        // Left 30 - 19.5 = 10.5, top 21 - 14.5 = 6.5: libavif's rule leaves the aperture unapplied
        // (libheif 1.15 rounds the edges to 10 and 7).
        QTest::newRow("4:4:4, half-pixel edges: not applied")
            << lossless << QList<qint32>{40, 1, 30, 1, 0, 1, 0, 1} << QRect(0, 0, Width, Height) << false;
        QTest::newRow("4:4:4, past the right edge: not applied")
            << lossless << QList<qint32>{61, 1, 43, 1, 5, 1, 0, 1} << QRect(0, 0, Width, Height) << false;
        QTest::newRow("a zero denominator: not applied")
            << lossless << QList<qint32>{41, 0, 31, 1, 0, 1, 0, 1} << QRect(0, 0, Width, Height) << false;
    }

    // The clean aperture by libavif's rule, whatever libavif's strict check thinks of it, cut from
    // the whole picture as read with an aperture that covers it all; libheif takes the same
    // rectangle where the rules agree.
    void cleanAperture()
    {
        QFETCH(QStringList, options);
        QFETCH(QList<qint32>, clap);
        QFETCH(QRect, expected);
        QFETCH(bool, libheifReads);
        Encoder encoder = Avif;
        // An aperture avifenc takes (even edges, for 4:2:0), then the one under test written over it.
        encoder.arguments = options + QStringList{"--clap", "42,1,30,1,1,2,3,2", "-s", "8", "%in", "%out"};
        ENCODE(file, encoder, sourcePicture(false), QStringLiteral(".avif"));
        const QByteArray cropped = withClap(file, clap);
        const QByteArray whole = withClap(file, {Width, 1, Height, 1, 0, 1, 0, 1});
        const ReadResult all = read(whole);
        QVERIFY2(all, qPrintable(all.cause.text()));
        QCOMPARE(all.image.size(), QSize(Width, Height));
        const ReadResult result = read(cropped);
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, all.image.copy(expected));
        if (libheifReads && options.contains("-l")) {
            const ReadResult viaLibheif = readThroughLibheif(cropped);
            QVERIFY2(viaLibheif, qPrintable(viaLibheif.cause.text()));
            COMPARE_IMAGES(viaLibheif.image, result.image);
        }
    }

    void cleanApertureTwins_data()
    {
        QTest::addColumn<QList<qint32>>("clap"); // as in cleanAperture, for the 61 x 43 picture
        QTest::newRow("whole edges") << QList<qint32>{42, 1, 30, 1, 1, 2, 3, 2};
        QTest::newRow("half-pixel edges") << QList<qint32>{40, 1, 30, 1, 0, 1, 0, 1};
        QTest::newRow("a half-pixel left edge") << QList<qint32>{40, 1, 30, 1, 0, 1, 1, 2};
    }

    // A file and its twin, coded turned a quarter clockwise with the aperture turned with it
    // (sides exchanged, the centre's offsets to (-vertical, horizontal)), read alike but for the turn.
    void cleanApertureTwins()
    {
        QFETCH(QList<qint32>, clap);
        Encoder encoder = Avif;
        encoder.arguments = QStringList{"-l", "--clap", "31,1,31,1,0,1,0,1", "%in", "%out"};
        const QImage source = sourcePicture(false);
        ENCODE(file, encoder, source, QStringLiteral(".avif"));
        ENCODE(turnedFile, encoder, source.transformed(QTransform().rotate(90)), QStringLiteral(".avif"));
        const QList<qint32> turnedClap{clap[2], clap[3], clap[0], clap[1], -clap[6], clap[7], clap[4], clap[5]};
        const ReadResult result = read(withClap(file, clap));
        QVERIFY2(result, qPrintable(result.cause.text()));
        const ReadResult turned = read(withClap(turnedFile, turnedClap));
        QVERIFY2(turned, qPrintable(turned.cause.text()));
        COMPARE_IMAGES(turned.image, result.image.transformed(QTransform().rotate(90)));
    }

    // The picture pitm names: in an AVIF that also holds a sequence (its track's first frame a
    // different picture), and in a HEIC with a thumbnail.
    void primaryItem()
    {
        const QString second = m_dir.filePath(QStringLiteral("primary.png"));
        const QImage primary = sourcePicture(false);
        const QImage trackPicture = primary.mirrored(true, true);
        QVERIFY(QImageWriter(second, "png").write(primary));
        Encoder sequence = Avif;
        // Every frame a key frame, so that the second frame's bytes stand alone as an item.
        sequence.arguments = QStringList{"-l", "-k", "1", "%in", second, "%out"};
        ENCODE(file, sequence, trackPicture, QStringLiteral(".avif"));
        const QByteArray named = withPrimaryOnSecondFrame(file);
        QVERIFY(!named.isEmpty());
        const ReadResult avif = read(named);
        QVERIFY2(avif, qPrintable(avif.cause.text()));
        COMPARE_IMAGES(avif.image, primary);

        Encoder thumbnailed = Heic;
        thumbnailed.arguments.prepend(QStringLiteral("16"));
        thumbnailed.arguments.prepend(QStringLiteral("-t"));
        ENCODE(heic, thumbnailed, primary, QStringLiteral(".heic"));
        QVERIFY(heic.contains("thmb"));
        const ReadResult result = read(heic);
        QVERIFY2(result, qPrintable(result.cause.text()));
        QVERIFY(largestDifference(result.image, primary) <= 1);
    }

    void workBound_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("side"); // of the grid's picture, or the size the ispe claims
        QTest::addColumn<int>("tileSide");
        QTest::addColumn<Cause>("cause");
        const Cause damaged = causes::damaged(); // the tiles carry no coded data
        QTest::newRow("grid: 16384 tiles of 128 x 128 over one coded tile")
            << "grid" << 16384 << 128 << causes::tooMuchWork();
        QTest::newRow("grid: 1024 tiles of 128 x 128") << "grid" << 4096 << 128 << causes::tooMuchWork();
        QTest::newRow("grid: 256 tiles of 256 x 256, decoded") << "grid" << 4096 << 256 << damaged;
        QTest::newRow("grid: 256 tiles of 16 x 16, decoded") << "grid" << 256 << 16 << damaged;
        QTest::newRow("avif: ispe over the coded frame") << "ispe" << 4000 << 0 << causes::tooMuchWork();
    }

    // Work a file would cost far beyond its pixels is refused before any decoding, with a cause of
    // its own (not the over-large picture's, which would name a size within the limits).
    void workBound()
    {
        QFETCH(QString, kind);
        QFETCH(int, side);
        QFETCH(int, tileSide);
        QFETCH(Cause, cause);
        if (kind == QLatin1String("grid")) {
            const int perSide = side / tileSide;
            const QByteArray file
                = gridFile(perSide, perSide, tileSide, tileSide, perSide * perSide, false, 16, 0, side);
            QCOMPARE(read(file).cause, cause);
            return;
        }
        ENCODE(file, Avif, sourcePicture(false), QStringLiteral(".avif"));
        QByteArray lying = file;
        const qsizetype at = lying.indexOf("ispe");
        QVERIFY(at > 0 && lying.indexOf("ispe", at + 4) < 0);
        qToBigEndian<quint32>(quint32(side), lying.data() + at + 8);
        qToBigEndian<quint32>(quint32(side), lying.data() + at + 12);
        QCOMPARE(read(lying).cause, cause);
    }

    void staleModule_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Cause>("cause"); // none: the entry is taken
        QTest::newRow("the module built here") << QStringLiteral(PICUNITE_MODULE_PATH) << Cause();
        QTest::newRow("a module from before the check")
            << QStringLiteral(PICUNITE_STALE_MODULES "/stale_module_unversioned.so") << causes::moduleStale();
        QTest::newRow("a module of an older interface")
            << QStringLiteral(PICUNITE_STALE_MODULES "/stale_module_older.so") << causes::moduleStale();
        QTest::newRow("no module") << m_dir.filePath(QStringLiteral("none.so")) << causes::moduleMissing();
    }

    // A module of another build is refused with its own message and never called (the stand-ins'
    // entries abort).
    void staleModule()
    {
        QFETCH(QString, path);
        QFETCH(Cause, cause);
        const modern::Loaded loaded = modern::openModule(QFile::encodeName(path));
        QCOMPARE(loaded.cause, cause);
        QCOMPARE(loaded.entry != nullptr, cause.isEmpty());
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
        QString name = m_dir.filePath(QStringLiteral("broken%1").arg(++m_files));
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

    // libavif's own reading and best-quality conversion of `file`, into QImage's words.
    static QImage libavifBestQuality(const QByteArray &file)
    {
        avifDecoder *decoder = avifDecoderCreate();
        avifImage *decoded = avifImageCreateEmpty();
        QImage out;
        if (avifDecoderReadMemory(
                decoder, decoded, reinterpret_cast<const uint8_t *>(file.constData()), size_t(file.size()))
            == AVIF_RESULT_OK) {
            out = QImage(int(decoded->width), int(decoded->height),
                decoded->alphaPlane ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            avifRGBImage rgb;
            avifRGBImageSetDefaults(&rgb, decoded);
            rgb.format = AVIF_RGB_FORMAT_BGRA;
            rgb.depth = 8;
            rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_BEST_QUALITY;
            rgb.avoidLibYUV = AVIF_TRUE;
            rgb.pixels = out.bits();
            rgb.rowBytes = quint32(out.bytesPerLine());
            if (avifImageYUVToRGB(decoded, &rgb) != AVIF_RESULT_OK)
                out = QImage();
        }
        avifImageDestroy(decoded);
        avifDecoderDestroy(decoder);
        return out;
    }

    struct Child
    {
        QByteArray type;
        qsizetype at; // of the box's header
        qsizetype size;
    };
    // The boxes in data[from, to), with 32-bit sizes (as avifenc writes them).
    static QList<Child> children(const QByteArray &data, qsizetype from, qsizetype to)
    {
        QList<Child> out;
        while (from + 8 <= to) {
            const qsizetype size = qFromBigEndian<quint32>(data.constData() + from);
            if (size < 8 || from + size > to)
                break;
            out.append({data.mid(from + 4, 4), from, size});
            from += size;
        }
        return out;
    }

    // The file with its ipma box split in two of the same version and flags: the first entry, and
    // the rest (or none). The item locations after the meta box move with it.
    static QByteArray splitIpma(const QByteArray &file, bool emptySecond)
    {
        QByteArray out;
        qsizetype delta = 0;
        for (const Child &top : children(file, 0, file.size())) {
            if (top.type != "meta") {
                out += file.mid(top.at, top.size);
                continue;
            }
            QByteArray meta = file.mid(top.at + 8, 4);
            for (const Child &child : children(file, top.at + 12, top.at + top.size)) {
                if (child.type != "iprp") {
                    meta += file.mid(child.at, child.size);
                    continue;
                }
                QByteArray iprp;
                for (const Child &part : children(file, child.at + 8, child.at + child.size)) {
                    if (part.type != "ipma") {
                        iprp += file.mid(part.at, part.size);
                        continue;
                    }
                    const QByteArray body = file.mid(part.at + 8, part.size - 8);
                    const int version = uchar(body[0]);
                    const bool wide = uchar(body[3]) & 1;
                    const quint32 count = qFromBigEndian<quint32>(body.constData() + 4);
                    qsizetype at = 8;
                    QList<QByteArray> entries;
                    for (quint32 i = 0; i < count; ++i) {
                        const int idBytes = version < 1 ? 2 : 4;
                        const int n = uchar(body[at + idBytes]) & 0x7F;
                        const qsizetype length = idBytes + 1 + n * (wide ? 2 : 1);
                        entries.append(body.mid(at, length));
                        at += length;
                    }
                    QByteArray rest;
                    for (qsizetype i = 1; i < entries.size(); ++i)
                        rest += entries[i];
                    const QByteArray head = body.left(4);
                    if (emptySecond)
                        iprp += box("ipma", head + be(count, 4) + entries.value(0) + rest)
                            + box("ipma", head + be(0, 4));
                    else
                        iprp += box("ipma", head + be(1, 4) + entries.value(0))
                            + box("ipma", head + be(count - 1, 4) + rest);
                }
                meta += box("iprp", iprp);
            }
            const QByteArray rebuilt = box("meta", meta);
            delta = rebuilt.size() - top.size;
            out += rebuilt;
        }
        return shiftLocations(out, delta);
    }

    // Adds `delta` to every file offset in the iloc box (construction method 0).
    static QByteArray shiftLocations(QByteArray file, qsizetype delta)
    {
        for (const Child &top : children(file, 0, file.size())) {
            if (top.type != "meta")
                continue;
            for (const Child &child : children(file, top.at + 12, top.at + top.size)) {
                if (child.type != "iloc")
                    continue;
                auto field = [&file](qsizetype at, int bytes) {
                    quint64 value = 0;
                    for (int i = 0; i < bytes; ++i)
                        value = value << 8 | uchar(file[at + i]);
                    return value;
                };
                auto store = [&file](qsizetype at, int bytes, quint64 value) {
                    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
                        file[at + i] = char(value & 255);
                };
                qsizetype at = child.at + 8;
                const int version = uchar(file[at]);
                at += 4;
                const int sizes = int(field(at, 2));
                at += 2;
                const int offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
                const int indexSize = version == 1 || version == 2 ? sizes & 15 : 0;
                const quint64 count = field(at, version < 2 ? 2 : 4);
                at += version < 2 ? 2 : 4;
                for (quint64 i = 0; i < count; ++i) {
                    at += version < 2 ? 2 : 4;
                    int construction = 0;
                    if (version == 1 || version == 2) {
                        construction = int(field(at, 2) & 15);
                        at += 2;
                    }
                    at += 2;
                    if (baseSize && construction == 0)
                        store(at, baseSize, field(at, baseSize) + quint64(delta));
                    at += baseSize;
                    const quint64 extents = field(at, 2);
                    at += 2;
                    for (quint64 k = 0; k < extents; ++k) {
                        at += indexSize;
                        if (!baseSize && construction == 0)
                            store(at, offsetSize, field(at, offsetSize) + quint64(delta));
                        at += offsetSize + lengthSize;
                    }
                }
            }
        }
        return file;
    }

    // The file with its clean aperture's eight fields replaced.
    static QByteArray withClap(QByteArray file, const QList<qint32> &fields)
    {
        const qsizetype at = file.indexOf("clap");
        if (at < 0 || fields.size() != 8)
            return {};
        for (int i = 0; i < 8; ++i)
            qToBigEndian<quint32>(quint32(fields[i]), file.data() + at + 4 + 4 * i);
        return file;
    }

    // An avifenc sequence of two key frames whose primary item is moved from the first frame's
    // bytes to the second's, so that the item and the track's first frame differ.
    static QByteArray withPrimaryOnSecondFrame(QByteArray file)
    {
        const qsizetype sizes = file.indexOf("stsz"); // the colour track's
        const qsizetype offsets = file.indexOf("stco");
        if (sizes < 0 || offsets < 0 || qFromBigEndian<quint32>(file.constData() + sizes + 12) != 2)
            return {};
        const quint32 first = qFromBigEndian<quint32>(file.constData() + sizes + 16);
        const quint32 second = qFromBigEndian<quint32>(file.constData() + sizes + 20);
        const quint32 start = qFromBigEndian<quint32>(file.constData() + offsets + 12);
        const QByteArray extent = be(start, 4) + be(first, 4);
        const qsizetype at = file.indexOf(extent, file.indexOf("iloc"));
        if (at < 0)
            return {};
        file.replace(at, 8, be(start + first, 4) + be(second, 4));
        return file;
    }

    // Item 1 is a `side` x `side` (64 x 64) grid of `rows` x `columns` over `tiles` items of the given size, each
    // said to hold `tileBytes` bytes from the start of the file; `unusedItems` more items beside.
    static QByteArray gridFile(int rows, int columns, int tileWidth, int tileHeight, int tiles, bool nested,
        quint32 tileBytes = 16, int unusedItems = 0, int side = 64)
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
        const QByteArray ipco = box("ipco", ispe(side, side) + ispe(tileWidth, tileHeight));
        QByteArray associations = be(quint32(tiles + 1), 4);
        for (int id = 1; id <= tiles + 1; ++id)
            associations += be(quint32(id), 2) + be(1, 1) + be(id == 1 ? 0x81 : 0x82, 1);
        const QByteArray ipma = fullBox("ipma", associations);
        const QByteArray iprp = box("iprp", ipco + ipma);
        const QByteArray grid = be(0, 1) + be(0, 1) + be(quint32(rows - 1), 1) + be(quint32(columns - 1), 1)
            + be(quint32(side), 2) + be(quint32(side), 2);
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
