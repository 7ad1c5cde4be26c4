/*
 * Tests the row-wise handling of pictures from several sides: the PNG encoder fed rows, the band
 * reader that hands rows out, the compositing job that runs a background and its stamps through in
 * bands, and the parsing of stamps and stamp lists. Small helpers encode pictures in memory, and
 * data functions turn them into named rows that the test of the same name fetches by column name.
 * Expected pixels come by a second route, such as Qt's decoder, the whole-picture reader or
 * painting on a complete image. Tests that need files work in a temporary folder of their own.
 */
#include "cli/streaming.h"
#include "cliscript.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/png/pngwrite.h"
#include "imagefiles/rows/rowsink.h"
#include "imagefiles/rows/rowsource.h"
#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <tiffio.h>

using namespace picunite;
using namespace picunite::imagefiles;
using picunite::cli::Stamp;
using picunite::cli::StreamVerdict;

namespace {

// Collects what an encoder writes, in call order, so that two runs can be compared byte for byte.
// It reports success whatever it is given, so a failure in a test that uses it comes from the
// encoder.
class MemorySink : public Sink
{
public:
    bool write(const void *data, std::size_t size) override
    {
        bytes.append(static_cast<const char *>(data), qsizetype(size));
        return true;
    }
    QByteArray bytes;
};

// Uses Qt's writer rather than the project's encoder, so that the readers meet files they had no
// part in making. A format Qt cannot write gives an empty array.
QByteArray encodedBy(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    return writer.write(image) ? bytes : QByteArray();
}

// Same route as encodedBy, with the progressive flag set before write() as it shapes the encoding.
// A progressive file spreads each pixel over several scans, so a decoder must go through the
// file's scans before even the first row is final.
QByteArray progressiveJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    return writer.write(image) ? bytes : QByteArray();
}

// Built from a bare pointer and a length. The callers here keep the QByteArray alive and unchanged
// for as long as they use the result or a row source opened on it.
Bytes bytesOf(const QByteArray &data)
{
    return Bytes(reinterpret_cast<const uchar *>(data.constData()), std::size_t(data.size()));
}

// Every row of `file` through the band reader, `band` rows at a time, as ARGB32 (opaque rows
// with alpha 0xFF); null when it refuses, with `cause` set.
QImage readInBands(const QByteArray &file, int band, Cause &cause)
{
    RowSourceOpen opened = openRowSource(bytesOf(file), StreamLimits);
    if (!opened.source) {
        // No source and an empty cause is a different answer from a refusal. It is given a cause
        // with text here, so that a null picture never comes back without something to print.
        cause = opened.cause.isEmpty() ? Cause(Cause::Other, QStringLiteral("(read whole)")) : opened.cause;
        return {};
    }
    RowSource &source = *opened.source;
    // QImage leaves new pixels unset. The loop below fills each row before the picture is
    // returned, and a failed read returns a null picture instead of a partly filled one.
    QImage image(source.width(), source.height(), QImage::Format_ARGB32);
    for (int top = 0; top < source.height(); top += band) {
        // The last band is cut to what is left: 11 rows in bands of 3 are read as 3, 3, 3 and 2,
        // and a band of 100 is read as 11.
        const int rows = std::min(band, source.height() - top);
        // read() is given no row number: the source keeps its own place, so the bands have to be
        // asked for in order from the top, each row once.
        if (!source.read(image.scanLine(top), image.bytesPerLine(), rows)) {
            cause = source.cause();
            return {};
        }
    }
    return image;
}

// Brings both sides of a comparison to one format, as a decoder may return another format than the
// one the picture was made in. Pixels without alpha get 0xFF.
QImage asArgb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A 24-bit BMP with rows top down (negative height), which Qt does not write.
QByteArray topDownBmp(const QImage &image)
{
    QByteArray bytes = encodedBy(image, "bmp");
    const int height = image.height();
    // BMP rows are padded to four bytes: 13 pixels take 39 bytes, and (39 + 3) / 4 * 4 makes that
    // 40.
    const int rowBytes = (image.width() * 3 + 3) / 4 * 4;
    // The pixels start at byte 54, after a 14-byte file header and a 40-byte info header. This
    // holds for a 24-bit file, which has no colour table in between.
    QByteArray flipped = bytes.left(54);
    // The last stored row of a bottom-up file is the picture's top row, so copying the rows from
    // last to first puts them top down.
    for (int y = height - 1; y >= 0; --y)
        flipped += bytes.mid(54 + y * rowBytes, rowBytes);
    // Byte 22 is the height field of the info header. Its sign alone tells a reader the row order,
    // so it has to change together with the rows.
    qToLittleEndian(qint32(-height), flipped.data() + 22);
    return flipped;
}

// An 8-bit TIFF of `image`'s pixels (RGB, or grey from the red channel), in strips of
// `rowsPerStrip` rows or in tiles of 16 x 16, deflated.
QByteArray tiffOf(const QImage &image, int samples, bool tiled, int rowsPerStrip = 3)
{
    // libtiff writes to a named file here, so the bytes take a detour through a temporary folder,
    // which is removed when the function returns.
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.filePath("t.tif"));
    TIFF *tiff = TIFFOpen(name.constData(), "w");
    if (!tiff)
        return {};
    const int width = image.width(), height = image.height();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // With one sample per pixel only c = 0 is asked for, which is red. For a grey file to match
    // its picture, the caller must therefore pass one with equal channels.
    auto sample = [&](int x, int y, int c) -> uchar {
        const QRgb p = image.pixel(x, y);
        const uchar values[3] = {uchar(qRed(p)), uchar(qGreen(p)), uchar(qBlue(p))};
        return values[c];
    };
    if (tiled) {
        const int side = 16;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
        std::vector<uchar> tile(std::size_t(side * side * samples));
        for (int ty = 0; ty < height; ty += side)
            for (int tx = 0; tx < width; tx += side) {
                // One buffer serves each tile in turn. Without clearing it, the part of an edge
                // tile beyond the picture would hold the previous tile's pixels.
                std::fill(tile.begin(), tile.end(), uchar(0));
                // Only pixels inside the picture are copied, at their place within the tile. With
                // three samples, green of pixel (18, 17) in the tile at (16, 16) goes to (1 * 16 +
                // 2) * 3 + 1 = 55.
                for (int y = ty; y < std::min(height, ty + side); ++y)
                    for (int x = tx; x < std::min(width, tx + side); ++x)
                        for (int c = 0; c < samples; ++c)
                            tile[(std::size_t(y - ty) * side + std::size_t(x - tx)) * samples + c] = sample(x, y, c);
                // Tiles are written at full size even at the edges, and are named by their top
                // left pixel. A picture of 37 x 35 takes 3 x 3 of them.
                TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // Set before the first row, since it decides where one strip ends and the next begins.
        // Eleven rows at 3 to a strip make strips of 3, 3, 3 and 2; a value above the height makes
        // a single strip.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        std::vector<uchar> row(std::size_t(width * samples));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < samples; ++c)
                    row[std::size_t(x) * samples + c] = sample(x, y, c);
            TIFFWriteScanline(tiff, row.data(), y, 0);
        }
    }
    // Closing writes the directory, without which the file has no readable picture, so it must
    // come before the bytes are read back.
    TIFFClose(tiff);
    QFile file(dir.filePath("t.tif"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots as tests, and calls the slot with the same name plus _data first
// to fill the table. A renamed test must take its data function along, or it runs without rows.
class TestStreaming : public QObject
{
    Q_OBJECT

private slots:
    void pngWriterRoundTrip_data();
    void pngWriterRoundTrip();
    void pngWriterSameBytesHoweverFed();
    void pngWriterSizeAgainstZlibDefault();
    void bandReaderMatchesWholeReader_data();
    void bandReaderMatchesWholeReader();
    void bandReaderRefusesTruncated_data();
    void bandReaderRefusesTruncated();
    void streamedCompositeMatchesWhole_data();
    void streamedCompositeMatchesWhole();
    void failedStreamLeavesNoOutput_data();
    void failedStreamLeavesNoOutput();
    void asTheShellRunsIt_data();
    void asTheShellRunsIt();
    void bmpOver4GiBRefusedBeforeWriting();
    void stampParsing_data();
    void stampParsing();
    void stampList_data();
    void stampList();
};

// The sizes run from a single pixel to pictures of several mebibytes, so that both a picture
// inside one chunk and one spread over many are encoded.
void TestStreaming::pngWriterRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("one pixel") << test::noisyImage(1, 1, 1);
    QTest::newRow("asymmetric 6x5") << test::noisyImage(6, 5, 2);
    QTest::newRow("alpha, every value") << test::noisyImage(7, 9, 3, -1);
    // Past a mebibyte of rows: several chunks, each primed with the one above.
    QTest::newRow("many chunks") << test::noisyImage(701, 2100, 4);
    QTest::newRow("many chunks, alpha") << test::noisyImage(509, 1500, 5, -1);
    // Three bytes a pixel and a filter byte make a row of 1200001 bytes, more than a mebibyte, so
    // that a chunk border cannot fall between rows.
    QTest::newRow("one row wider than a chunk") << test::noisyImage(400000, 3, 6);
    // The divisors keep each channel below 256: at the far corner (639, 1799) they give 213, 224
    // and 152. Nothing wraps, so the gradient stays smooth from chunk to chunk.
    QImage smooth(640, 1800, QImage::Format_RGB32);
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.setPixel(x, y, qRgb(x / 3, y / 8, (x + y) / 16));
    QTest::newRow("smooth, long matches across chunks") << smooth;
}

void TestStreaming::pngWriterRoundTrip()
{
    QFETCH(QImage, image);
    QByteArray png;
    QVERIFY(encodeImage(image, png, "png"));
    QImage back;
    QVERIFY(back.loadFromData(png, "PNG")); // libpng, through Qt: checks every CRC and the Adler-32
    COMPARE_IMAGES(asArgb(back), asArgb(image));
    // Compared on the pictures as they are, because asArgb gives both an alpha channel. An opaque
    // picture must come back without one.
    QCOMPARE(back.hasAlphaChannel(), image.hasAlphaChannel());
}

// Asks for equal bytes, not just equal pixels: the output may depend neither on the last argument
// of writePng nor on how many rows are handed over per call.
void TestStreaming::pngWriterSameBytesHoweverFed()
{
    const QImage image = test::noisyImage(333, 4000, 7);
    MemorySink whole;
    QVERIFY(writePng(image, whole, 8));
    MemorySink single;
    QVERIFY(writePng(image, single, 1));
    QCOMPARE(single.bytes, whole.bytes);
    // Rows fed a few at a time, in runs that straddle the chunks.
    for (int step : {1, 7, 1000}) {
        // A new sink and encoder for each step, as finish() ends a stream and the bytes must be
        // compared from the first one on.
        MemorySink fed;
        // The picture's resolution is passed by hand. The bytes are to equal those of writePng,
        // which got the whole picture and with it these values.
        PngEncoder encoder(fed, image.width(), image.height(), false, 3, image.dotsPerMeterX(), image.dotsPerMeterY());
        // The last run is cut to the rows left: 4000 rows in steps of 7 end with a run of 3, after
        // 571 full ones.
        for (int y = 0; y < image.height(); y += step)
            QVERIFY(encoder.addRows(reinterpret_cast<const quint32 *>(image.constScanLine(y)), image.bytesPerLine(),
                std::min(step, image.height() - y)));
        QVERIFY(encoder.finish());
        QCOMPARE(fed.bytes, whole.bytes);
    }
    // Too few rows is a failure, not a short file.
    MemorySink shortOfRows;
    // Announces four rows and gets three. Adding them succeeds, as more could follow, so finish()
    // is the first call that can tell. The stride is that of the wider picture, and each row's
    // first four pixels serve.
    PngEncoder encoder(shortOfRows, 4, 4, false, 1);
    QVERIFY(encoder.addRows(reinterpret_cast<const quint32 *>(image.constScanLine(0)), image.bytesPerLine(), 3));
    QVERIFY(!encoder.finish());
}

void TestStreaming::pngWriterSizeAgainstZlibDefault()
{
    // Photo-like content (noise in 4 x 4 blocks): the chunks cost next to nothing against one
    // stream at the same level, which is Qt's and Pillow's default.
    QImage image(1024, 1024, QImage::Format_RGB32);
    // Each noise pixel is spread over a block of 4 x 4, so 256 x 256 of them fill the picture:
    // pixel (5, 9) takes noise pixel (1, 2).
    const QImage noise = test::noisyImage(256, 256, 8);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, noise.pixel(x / 4, y / 4));
    QByteArray ours;
    QVERIFY(encodeImage(image, ours, "png"));
    // The allowance is 15 percent over Qt's size for the same picture: if Qt needs 1000000 bytes,
    // up to 1150000 pass.
    const QByteArray qts = encodedBy(image, "png");
    QVERIFY2(
        ours.size() <= qts.size() * 115 / 100, qPrintable(QStringLiteral("%1 vs %2").arg(ours.size()).arg(qts.size())));
}

// Pairs each kind of file with a band height chosen so that bands and the file's own units, such
// as strips, tiles or blocks, mostly do not line up.
void TestStreaming::bandReaderMatchesWholeReader_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("band");
    const QImage rgb = test::noisyImage(13, 11, 9);
    const QImage argb = test::noisyImage(10, 7, 10, -1);
    // The odd sizes matter: 13 pixels of 3 bytes leave a padding byte at the end of a row, and 11
    // rows do not divide into bands of 3.
    QTest::newRow("bmp 24, bottom up, bands of 3") << encodedBy(rgb, "bmp") << 3;
    QTest::newRow("bmp 24, bottom up, one band") << encodedBy(rgb, "bmp") << 100;
    QTest::newRow("bmp 24, top down, bands of 4") << topDownBmp(rgb) << 4;
    QTest::newRow("bmp 8, palette") << encodedBy(rgb.convertToFormat(QImage::Format_Indexed8), "bmp") << 5;
    QTest::newRow("png rgb, row by row") << encodedBy(rgb, "png") << 1;
    QTest::newRow("png rgba, bands of 2") << encodedBy(argb, "png") << 2;
    QTest::newRow("png grey") << encodedBy(rgb.convertToFormat(QImage::Format_Grayscale8), "png") << 4;
    QTest::newRow("png 16-bit") << encodedBy(argb.convertToFormat(QImage::Format_RGBA64), "png") << 3;
    QTest::newRow("png palette") << encodedBy(rgb.convertToFormat(QImage::Format_Indexed8), "png") << 6;
    QTest::newRow("png one bit") << encodedBy(rgb.convertToFormat(QImage::Format_Mono), "png") << 5;
    // 45 x 37 is no multiple of the 16 x 16 blocks that 4:2:0 JPEG is coded in, so blocks are cut
    // at the right and at the bottom, and bands of 5 end inside a row of blocks.
    const QImage photo = test::noisyImage(45, 37, 21);
    QTest::newRow("jpeg, 4:2:0, bands of 5") << encodedBy(photo, "jpeg") << 5;
    QTest::newRow("jpeg grey, row by row") << encodedBy(photo.convertToFormat(QImage::Format_Grayscale8), "jpeg") << 1;
    QTest::newRow("progressive jpeg, bands of 6") << progressiveJpeg(photo) << 6;
    QTest::newRow("webp lossy, bands of 4") << encodedBy(photo, "webp") << 4;
    QTest::newRow("webp lossy with alpha, row by row") << encodedBy(argb, "webp") << 1;
    // Going to grey and back leaves red, green and blue equal. tiffOf stores the red channel,
    // which is then the grey value itself.
    const QImage grey = rgb.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB32);
    QTest::newRow("tiff rgb, strips of 3, bands of 2") << tiffOf(rgb, 3, false) << 2;
    QTest::newRow("tiff rgb, one strip") << tiffOf(rgb, 3, false, 1000) << 3;
    QTest::newRow("tiff grey") << tiffOf(grey, 1, false) << 4;
    QTest::newRow("tiff rgb, tiles, bands across tile rows") << tiffOf(test::noisyImage(37, 35, 23), 3, true) << 7;
    // Made by the project's own encoder at 300 x 5000, about 4.5 MB of rows before compression, so
    // that its data is spread over several chunks.
    QByteArray ours;
    encodeImage(test::noisyImage(300, 5000, 11), ours, "png");
    QTest::newRow("png of many IDAT chunks") << ours << 64;
}

// The whole-picture reader is the yardstick, not the picture that was encoded. JPEG and lossy WebP
// do not give the original pixels back, yet both readers must decode them alike.
void TestStreaming::bandReaderMatchesWholeReader()
{
    QFETCH(QByteArray, file);
    QFETCH(int, band);
    const ReadResult whole = readImage(bytesOf(file), {}, ReadOptions{});
    QVERIFY2(whole, qPrintable(whole.cause.text()));
    Cause cause;
    const QImage banded = readInBands(file, band, cause);
    QVERIFY2(!banded.isNull(), qPrintable(cause.text()));
    COMPARE_IMAGES(banded, asArgb(whole.image));
}

void TestStreaming::bandReaderRefusesTruncated_data()
{
    QTest::addColumn<QByteArray>("file");
    const QImage image = test::noisyImage(64, 64, 12);
    const QByteArray bmp = encodedBy(image, "bmp");
    const QByteArray png = encodedBy(image, "png");
    // A row of 64 pixels takes 192 bytes, so 200 bytes are one row and part of another. As the
    // file is stored bottom up, these are the picture's top rows.
    QTest::newRow("bmp without its last rows") << bmp.left(bmp.size() - 200);
    QTest::newRow("png cut in its data") << png.left(png.size() / 2);
    const QByteArray jpeg = encodedBy(test::noisyImage(64, 64, 22), "jpeg");
    QTest::newRow("jpeg cut in its data") << jpeg.left(jpeg.size() / 2);
    const QByteArray progressive = progressiveJpeg(test::noisyImage(64, 64, 22));
    QTest::newRow("progressive jpeg cut in its data") << progressive.left(progressive.size() / 2);
    const QByteArray webp = encodedBy(test::noisyImage(64, 64, 22), "webp");
    QTest::newRow("webp cut in its data") << webp.left(webp.size() / 2);
    // The last 12 bytes are the IEND chunk: length, type and CRC of four bytes each. The pixel
    // data is complete, and the file still has to count as truncated.
    QTest::newRow("png without its end") << png.left(png.size() - 12);
    // A header claiming 2^31 - 1 columns over a few bytes of data: refused before any row is had.
    QByteArray wide = png;
    // Byte 16 is the width in IHDR: 8 bytes of signature, 4 of chunk length and 4 of chunk type
    // come before it.
    qToBigEndian(quint32(0x7FFFFFFF), wide.data() + 16);
    quint32 crc = 0xFFFFFFFFu; // IHDR's CRC made right again: the claim alone is at fault
    // A chunk's CRC covers its type and its data but not its length: 4 + 13 bytes, from 12 up to
    // 28, with the CRC itself stored at 29.
    for (int i = 12; i < 29; ++i) {
        crc ^= uchar(wide[i]);
        // One bit per turn: 0u - (crc & 1) is all ones when the low bit is set and zero otherwise,
        // so the polynomial is applied only for a set bit.
        for (int bit = 0; bit < 8; ++bit)
            crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    qToBigEndian(~crc, wide.data() + 29);
    QTest::newRow("png whose data cannot hold its rows") << wide;
}

void TestStreaming::bandReaderRefusesTruncated()
{
    QFETCH(QByteArray, file);
    Cause cause;
    // The refusal may come on opening or in a later band; readInBands returns null with the cause
    // set in both cases, so one check covers early and late breaks.
    QVERIFY(readInBands(file, 8, cause).isNull());
    QCOMPARE(cause.id(), Cause::Truncated);
}

void TestStreaming::streamedCompositeMatchesWhole_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("band");
    QTest::addColumn<bool>("alphaBackground");
    QTest::addColumn<bool>("stampsByRows");
    // A band of 1000 exceeds the picture's 37 rows and makes the job a single band, while a band
    // of 1 puts a border between each two rows.
    for (const char *format : {"bmp", "png"})
        for (int band : {1, 4, 16, 1000})
            for (bool alpha : {false, true})
                QTest::addRow("%s, bands of %d%s", format, band, alpha ? ", background with alpha" : "")
                    << QByteArray(format) << band << alpha << false;
    for (int band : {1, 4, 16, 1000})
        QTest::addRow("png, bands of %d, stamps read by rows", band) << QByteArray("png") << band << false << true;
}

// Runs one job with many stamps and compares the written file with the same stamps painted one
// after another on a complete picture.
void TestStreaming::streamedCompositeMatchesWhole()
{
    QFETCH(QByteArray, format);
    QFETCH(int, band);
    QFETCH(bool, alphaBackground);
    QFETCH(bool, stampsByRows);
    QTemporaryDir dir;
    // 37 rows: with bands of 4 and 16 the last band is short.
    const QImage background = test::noisyImage(29, 37, 13, alphaBackground ? -1 : 255);
    // PNG is used where the background has alpha to keep; the opaque one goes through BMP, so both
    // kinds of file serve as background.
    const QString backgroundName = dir.filePath(alphaBackground ? "bg.png" : "bg.bmp");
    QVERIFY(background.save(backgroundName, alphaBackground ? "PNG" : "BMP"));
    struct Placed
    {
        QImage image;
        QPoint at;
        RasterOp op;
    };
    // The order counts: stamps overlap, and copying, AND and XOR give different pixels when
    // swapped. The request and the expected picture are filled from this list in the same order.
    const std::vector<Placed> placed = {
        {test::noisyImage(10, 9, 14), QPoint(-3, -2), RasterOp::SrcInvert}, // across the top left corner
        {test::noisyImage(8, 20, 15, -1), QPoint(5, 3), RasterOp::SrcAnd}, // alpha, across band edges
        {test::noisyImage(12, 7, 16), QPoint(20, 33), RasterOp::SrcCopy}, // past the right and bottom
        {test::noisyImage(6, 6, 17), QPoint(8, 12), RasterOp::SrcInvert}, // over the second one
        {test::noisyImage(4, 4, 18), QPoint(40, 5), RasterOp::SrcInvert}, // wholly outside
        {test::noisyImage(7, 30, 21), QPoint(2, -25), RasterOp::SrcInvert}, // most rows above the top
        {test::noisyImage(9, 5, 22).convertToFormat(QImage::Format_ARGB32), QPoint(1, 30),
            RasterOp::SrcAnd}, // RGBA, opaque
    };
    cli::StreamRequest request;
    request.background = backgroundName;
    request.output = dir.filePath("out");
    request.format = format;
    request.bandRows = band;
    request.threads = 3;
    request.always = true;
    // Set only for the rows that ask for it; the other rows leave the request's default in place.
    if (stampsByRows)
        request.stampsByRowsFrom = 0;
    // Starts from the bare background and is repainted for each stamp added to the request, so the
    // two must be extended together.
    QImage expected = test::expectedLayers(background.size(), background);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const QString name = dir.filePath(QStringLiteral("fg%1.png").arg(i));
        QVERIFY(placed[i].image.save(name, "PNG"));
        request.stamps.push_back(Stamp{name, placed[i].at, placed[i].op});
        expected = test::withPainting(expected, placed[i].image, placed[i].at, placed[i].op);
    }
    // A file stamped again, further down and by another mode: one decode serves both.
    request.stamps.push_back(Stamp{request.stamps[0].file, QPoint(15, 25), RasterOp::SrcAnd});
    expected = test::withPainting(expected, placed[0].image, QPoint(15, 25), RasterOp::SrcAnd);
    // Placed from the bottom right corner: its height must be known before the first band.
    const QImage anchored = test::noisyImage(11, 13, 23, -1);
    QVERIFY(anchored.save(dir.filePath("anchored.png"), "PNG"));
    // The expected position comes from cli::placedAt too. This therefore checks that the job
    // paints where that function says, not the function's own arithmetic.
    request.stamps.push_back(
        Stamp{dir.filePath("anchored.png"), QPoint(3, 4), RasterOp::SrcInvert, cli::Anchor::SouthEast});
    expected = test::withPainting(expected, anchored,
        cli::placedAt(background.size(), anchored.size(), QPoint(3, 4), cli::Anchor::SouthEast), RasterOp::SrcInvert);
    qint64 lastDone = 0;
    // Progress must grow with each call and keep to the same total. QVERIFY returns from the
    // lambda alone, so a failure is recorded while the job runs on to its end.
    request.progress = [&](qint64 done, qint64 total) {
        QVERIFY(done > lastDone && total == background.height());
        lastDone = done;
    };
    const cli::StreamResult result = cli::streamComposite(request);
    QVERIFY2(result.verdict == StreamVerdict::Written, qPrintable(result.problem.message));
    // The last report has to be the full height. Without this check, a job that stopped reporting
    // early would go unnoticed.
    QCOMPARE(lastDone, qint64(background.height()));
    const ReadResult written = readImageFile(request.output);
    QVERIFY2(written, qPrintable(written.cause.text()));
    COMPARE_IMAGES(written.image, expected);
    // Equal pixels say nothing about how a BMP is stored, so its bytes are checked for the 24-bit
    // form and the size as well.
    if (format == "bmp") {
        QFile file(request.output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(test::isBmp24(file.readAll(), background.size()));
    }
}

void TestStreaming::failedStreamLeavesNoOutput_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("cutForeground");
    for (const char *format : {"bmp", "png"})
        for (bool existing : {false, true})
            QTest::addRow("%s, %s", format, existing ? "over an existing file" : "new file")
                << QByteArray(format) << existing << false;
    // Cuts the stamp instead of the background, and over an existing output, so that a break in
    // the other input is shown to leave the old file alone.
    QTest::addRow("png, the foreground read by rows breaks") << QByteArray("png") << true << true;
}

void TestStreaming::failedStreamLeavesNoOutput()
{
    QFETCH(QByteArray, format);
    QFETCH(bool, existing);
    QFETCH(bool, cutForeground);
    QTemporaryDir dir;
    // A PNG whose data stops part way: its first rows are read and written before the break.
    QByteArray png;
    QVERIFY(encodeImage(test::noisyImage(500, 4000, 19), png, "png"));
    // Two thirds of the file are kept, enough for the header and many rows. The job therefore
    // starts normally and fails in the middle of its work.
    png.truncate(png.size() * 2 / 3);
    const QString backgroundName = dir.filePath("cut.png");
    QFile cut(backgroundName);
    QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write(png) == png.size());
    // Closed so that the bytes reach the file before the job opens it by name.
    cut.close();
    const QString fg = dir.filePath("fg.png");
    QVERIFY(test::noisyImage(5, 5, 20).save(fg, "PNG"));
    const QString output = dir.filePath("out");
    if (existing) {
        QFile old(output);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old contents") == 12);
    }
    cli::StreamRequest request;
    request.background = backgroundName;
    request.output = output;
    request.format = format;
    request.stamps = {Stamp{fg, QPoint(1, 1), RasterOp::SrcInvert}};
    // Bands of 64 rows split the 4000 into 63, so that many bands lie before the point where the
    // data stops.
    request.bandRows = 64;
    request.always = true;
    if (cutForeground) { // onto a sound background, the cut picture painted over all of it
        request.background = dir.filePath("bg.bmp");
        QVERIFY(test::noisyImage(500, 4000, 24).save(request.background, "BMP"));
        request.stamps = {Stamp{backgroundName, QPoint(0, 0), RasterOp::SrcInvert}};
        request.stampsByRowsFrom = 0;
    }
    const cli::StreamResult result = cli::streamComposite(request);
    QCOMPARE(result.verdict, StreamVerdict::Failed);
    QVERIFY2(result.problem.cause.id() == Cause::Truncated, qPrintable(result.problem.message));
    // The message has to name the input that is cut short, whether it serves as background or as
    // stamp.
    QVERIFY2(result.problem.message.contains(QLatin1String("cut.png")), qPrintable(result.problem.message));
    // Counts what is left, hidden files too, so that a forgotten temporary file shows. cut.png and
    // fg.png make 2, the existing output adds one and bg.bmp another; a new output must not
    // appear.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), (existing ? 3 : 2) + int(cutForeground));
    // A failed job must not have touched the file that stood at the output's name, so its old
    // bytes are compared in full.
    if (existing) {
        QFile old(output);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old contents"));
    }
}

// Faults of the band pipeline and the stamps, as the shell runs them (see cliscript.h). The
// address-space cap of 4 GiB is the one users meet on shared machines; under ASan, whose shadow
// memory needs far more, those rows are skipped.
void TestStreaming::asTheShellRunsIt_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("capped");
    // Takes the name, then whether the script limits its address space, then the script. The last
    // two change places to match the order of the columns.
    const auto row = [](const char *name, bool capped, const char *script) {
        QTest::newRow(name) << QString::fromUtf8(script) << capped;
    };
    row("an output over a stamp is refused", false,
        "cp st.png keep.png; $CLI --stamp st.png@1,1:cover bg.bmp -o st.png 2>err; check '[ $? = 1 ]' status\n"
        "check 'grep -q \"would replace the input\" err' message; check 'cmp -s st.png keep.png' kept\n");
    row("a streamed job and a stamp job make the output's folder", false,
        "PICUNITE_BAND_ROWS=2 $CLI fg.png bg.bmp -o new/a/o.bmp && $CLI --stamp fg.png@0,0 bg.bmp -o new/b/o.png\n"
        "check '[ $? = 0 ] && [ -s new/a/o.bmp ] && [ -s new/b/o.png ]' 'folders made'\n");
    // 4294967296 bytes are 4 GiB. With a usual stack of 8 MiB, a thread for each of 600 files
    // would reserve about 4.7 GiB and could not fit.
    row("six hundred stamp files start no thread each", true,
        "for i in $(seq 1 600); do cp st.png s$i.png; echo \"s$i.png,$((i % 7)),$((i % 5)),xor\"; done > list.csv\n"
        "prlimit --as=4294967296 $CLI --stamps list.csv bg.bmp -o o.bmp 2>err; s=$?\n"
        "check '[ $s = 0 ]' \"status $s: $(head -c 300 err)\"\n");
    row("no thread to be had: the pipeline runs on, nothing ends the process", true,
        // A stack limit near the cap leaves no room for any new thread's stack.
        "cp bg.bmp two.bmp; prlimit --as=4294967296 --stack=4000000000 $CLI --stamp fg.png@1,1 --stamp st.png@0,0 "
        "bg.bmp -o o.bmp 2>err\n"
        "check '[ $? = 0 ] && [ $(size o.bmp) = 174 ]' \"written: $(head -c 300 err)\"\n"
        "PICUNITE_BAND_ROWS=1 prlimit --as=4294967296 --stack=4000000000 $CLI -j 4 --out-dir d fg.png bg.bmp two.bmp\n"
        "check '[ $? = 0 ] && [ -s d/bg.bmp ]' 'a batch streamed'\n");
    // At one bit a pixel the row unpacks to 16 MiB, but at four bytes a pixel it takes 512 MiB.
    // The picture costs little on disk and much in memory, and the job beside it must still be
    // written.
    row("a picture too wide for the memory: that job fails, the batch goes on", true,
        // 134217728 x 1 pixels of grey at one bit, 16 KiB of PNG.
        "/usr/bin/python3 -c \"\nimport struct, zlib\n"
        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "w = 134217728\n"
        "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, 1, 1, 0, 0, 0, 0))\n"
        "png += chunk(b'IDAT', zlib.compress(bytes(1 + w // 8), 9)) + chunk(b'IEND', b'')\n"
        "open('wide.png', 'wb').write(png)\n\"\n"
        "prlimit --as=4294967296 $CLI -j 2 -f png --out-dir d fg.png wide.png bg.bmp 2>err; s=$?\n"
        "check '[ $s = 1 ]' \"status $s: $(head -c 300 err)\"\n"
        "check 'grep -q \"wide.png.*not enough memory\" err' \"message: $(head -c 300 err)\"\n"
        "check '[ -s d/bg.png ] && [ ! -e d/wide.png ]' 'the other written'\n");
}

void TestStreaming::asTheShellRunsIt()
{
    QFETCH(QString, script);
    QFETCH(bool, capped);
#if defined(__SANITIZE_ADDRESS__)
    // QSKIP leaves the function, so nothing below runs for that row. The uncapped scripts still
    // run under AddressSanitizer.
    if (capped)
        QSKIP("an address-space cap and AddressSanitizer do not mix");
#else
    Q_UNUSED(capped);
#endif
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The scripts use file names relative to their folder, so the fixtures must be in place there
    // before the run.
    QVERIFY(test::writeScriptFixtures(QDir(tmp.path())));
    const test::ScriptRun run = test::runScript(script, tmp.path());
    // The script's output is the failure message, which shows which of its checks went wrong.
    QVERIFY2(run.passed, qPrintable(run.output));
}

void TestStreaming::bmpOver4GiBRefusedBeforeWriting()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("huge.bmp");
    Cause cause;
    // 40000 x 40000 pixels at 3 bytes are 4800000000 bytes, more than the 4294967295 that BMP's
    // 32-bit size fields can hold.
    QVERIFY(!createRowSink(output, "bmp", 40000, 40000, 3780, 1, cause));
    QCOMPARE(cause.id(), Cause::TooLargeForBmp);
    // The refusal must come before a file is made, so the folder has to be empty, hidden files
    // included. 37000 x 38000 below needs 4218000000 bytes and still fits.
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // Just under the bound the file is reserved at its full size.
    QVERIFY(createRowSink(output, "bmp", 37000, 38000, 3780, 1, cause));
}

// Each row gives a text and the stamp it must become. For a refused text the other columns are
// fillers, which the test does not look at.
void TestStreaming::stampParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QPoint>("at");
    // Kept as int so that -1, which is no mode, can mark a refusal.
    QTest::addColumn<int>("op"); // -1: refused
    QTest::addColumn<int>("anchor");
    QTest::addColumn<bool>("twips");
    QTest::newRow("mode given") << "a.png@10,-20:xor"
                                << "a.png" << QPoint(10, -20) << int(RasterOp::SrcInvert) << 0 << false;
    QTest::newRow("default mode") << "a.png@0,0"
                                  << "a.png" << QPoint(0, 0) << int(RasterOp::SrcAnd) << 0 << false;
    // The place starts at the last @, so a file name may contain one itself.
    QTest::newRow("@ in the name") << "me@home.png@3,4:cover"
                                   << "me@home.png" << QPoint(3, 4) << int(RasterOp::SrcCopy) << 0 << false;
    QTest::newRow("no place") << "a.png"
                              << "" << QPoint() << -1 << 0 << false;
    QTest::newRow("one number") << "a.png@5"
                                << "" << QPoint() << -1 << 0 << false;
    QTest::newRow("not a number") << "a.png@5,x"
                                  << "" << QPoint() << -1 << 0 << false;
    QTest::newRow("unknown mode") << "a.png@5,5:or"
                                  << "" << QPoint() << -1 << 0 << false;
    QTest::newRow("no file") << "@5,5"
                             << "" << QPoint() << -1 << 0 << false;
    // After an anchor the offsets are told apart by their signs, without a comma: +10-20 is 10
    // across and -20 down.
    QTest::newRow("anchor and signed offsets")
        << "a.png@se+10-20:xor"
        << "a.png" << QPoint(10, -20) << int(RasterOp::SrcInvert) << int(cli::Anchor::SouthEast) << false;
    // An anchor without offsets means an offset of (0, 0), and its name may be written with a
    // capital.
    QTest::newRow("anchor alone") << "a.png@Center"
                                  << "a.png" << QPoint(0, 0) << int(RasterOp::SrcAnd) << int(cli::Anchor::Center)
                                  << false;
    QTest::newRow("unknown anchor") << "a.png@up+1+1"
                                    << "" << QPoint() << -1 << 0 << false;
    // --twips applies to a stamp's offset as to --at: floor((22 + 7) / 15) = 1, floor((-23 + 7) / 15) = -2.
    QTest::newRow("twips: a stamp's offset too") << "a.png@22,-23"
                                                 << "a.png" << QPoint(1, -2) << int(RasterOp::SrcAnd) << 0 << true;
    // One parser for a mode everywhere: -m ' xor' is refused, so is a stamp's.
    QTest::newRow("a mode with a space refused") << "a.png@1,1:xor "
                                                 << "" << QPoint() << -1 << 0 << false;
}

void TestStreaming::stampParsing()
{
    QFETCH(QString, text);
    QFETCH(QString, file);
    QFETCH(QPoint, at);
    QFETCH(int, op);
    QFETCH(int, anchor);
    QFETCH(bool, twips);
    Stamp stamp;
    cli::Options defaults;
    // The other options keep their defaults, which supply the mode when the text names none:
    // SrcAnd, as the rows without a mode expect.
    defaults.twips = twips;
    const QString error = cli::parseStamp(text, defaults, stamp);
    // An empty string means success, so a refusal must say something. The stamp is not examined
    // after a refusal, and no caller can count on its contents from this test.
    if (op < 0) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(stamp.file, file);
    QCOMPARE(stamp.at, at);
    QCOMPARE(int(stamp.op), op);
    QCOMPARE(int(stamp.anchor), anchor);
}

void TestStreaming::stampList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("stamps"); // -1: refused
    QTest::addColumn<int>("line"); // of the refusal
    // Five lines give three stamps: the comment and the blank line do not count. Blanks around a
    // field are dropped, while the one inside a file name stays.
    QTest::newRow("tabs and commas, comments, blank lines")
        << QByteArray("# tiles\na.png\t1\t2\txor\n\nb.png, -5, 7\nc d.png,0,0, cover ,se\n") << 3 << 0;
    QTest::newRow("bad number on line 2") << QByteArray("a.png,1,2\nb.png,1,y\n") << -1 << 2;
    QTest::newRow("unknown mode on line 3") << QByteArray("\na.png,1,2\nb.png,1,2,or\n") << -1 << 3;
    QTest::newRow("too few fields") << QByteArray("a.png,1\n") << -1 << 1;
    // A byte-order mark of UTF-16 makes no text of ours: refused, not read as UTF-16.
    QTest::newRow("UTF-16 refused") << QByteArray("\xff\xfe"
                                                  "a\0.\0p\0n\0g\0,\0"
                                                  "1\0,\0"
                                                  "2\0\n\0",
        22) << -1 << 1;
    QTest::newRow("unknown anchor on line 1") << QByteArray("a.png,1,2,xor,middle\n") << -1 << 1;
}

void TestStreaming::stampList()
{
    QFETCH(QByteArray, list);
    QFETCH(int, stamps);
    QFETCH(int, line);
    QTemporaryDir dir;
    const QString name = dir.filePath("stamps.txt");
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(list) == list.size());
    file.close();
    std::vector<Stamp> read;
    const QString error = cli::readStampList(name, cli::Options{}, read);
    // Lists of refused lines and the accepted one share this call; which checks follow depends on
    // the sign of the stamps column.
    if (stamps < 0) {
        QVERIFY2(error.contains(QStringLiteral("stamps.txt', line %1:").arg(line)), qPrintable(error));
        QVERIFY(read.empty());
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The count is checked first, since QCOMPARE returns on a mismatch and the lines below index
    // up to 2. They spell out the one accepted list of the table.
    QCOMPARE(int(read.size()), stamps);
    // A relative name in a list is taken from the list's own folder, not from the folder the
    // program runs in.
    QCOMPARE(read[0].file, dir.filePath("a.png"));
    QCOMPARE(read[0].op, RasterOp::SrcInvert);
    QCOMPARE(read[1].at, QPoint(-5, 7));
    QCOMPARE(read[1].op, RasterOp::SrcAnd);
    QCOMPARE(read[2].file, dir.filePath("c d.png"));
    QCOMPARE(read[2].op, RasterOp::SrcCopy);
    QCOMPARE(read[2].anchor, cli::Anchor::SouthEast);
    // A list that is not there names itself.
    QVERIFY(cli::readStampList(dir.filePath("none.txt"), cli::Options{}, read).contains(QStringLiteral("none.txt")));
    // A folder says so, not "Unknown error".
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    const QString folder = cli::readStampList(dir.filePath("folder"), cli::Options{}, read);
    QVERIFY2(folder.contains(causes::isFolder().text()), qPrintable(folder));
}

// Runs with a QCoreApplication, so no display is needed. The include below is there because a
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestStreaming)
#include "tst_streaming.moc"
