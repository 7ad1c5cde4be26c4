// JPEG and WebP through the picture-file layer: pixels equal to libjpeg-turbo's and libwebp's own
// decodes (Qt's JPEG reader is built on the same libjpeg-turbo), EXIF orientation as Qt applies it,
// CMYK, first frames of animations, and refusals of truncated, oversized and unsupported files.

#include "encoders.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "metadatafixtures.h"
#include "testsupport.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTest>
#include <QtEndian>

#include <cstdio>
#include <functional>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

using namespace picunite;
using imagefiles::Cause;
using imagefiles::ReadOptions;
using imagefiles::ReadResult;
namespace causes = imagefiles::causes;

// These types travel as columns of the data tables below, which Qt Test stores by meta-type. The
// macro specialises a Qt template, so it has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(imagefiles::ReadOptions)
Q_DECLARE_METATYPE(imagefiles::Metadata)
Q_DECLARE_METATYPE(imagefiles::ChromaSubsampling)

namespace {

// Takes ints so that values such as 0xFF can stand in braces without a narrowing error. Each value
// keeps its low eight bits; callers with 16-bit fields split them first, high byte then low byte
// for JPEG.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int value : values)
        out.append(char(value));
    return out;
}

// Lends the reader a view of the array's bytes, so the array has to live until the call returns. A
// temporary such as `first + more` does, since it lasts to the end of the full expression.
ReadResult read(const QByteArray &file, const ReadOptions &options = {})
{
    return imagefiles::readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())},
        QStringLiteral("picture"), options);
}

// Something like a photograph: smooth gradients with fine noise, so that every coefficient and
// every chroma sample matters, in a size that leaves partial blocks at the right and bottom edges.
QImage photoLike(int width, int height, quint32 seed)
{
    // The noise comes from a seeded generator, so a test that uses the same size and seed twice
    // means the same picture.
    const QImage noise = test::noisyImage(width, height, seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb n = noise.pixel(x, y);
            // The masks add up to 31 levels of noise to red and green and up to 15 to blue, and
            // the sum wraps at 256. At width 67, x = 33 gives 33 * 255 / 67 = 125 plus noise; x =
            // 66 gives 251 plus noise, which can pass 255 and come out near 0, so the right and
            // bottom edges also hold hard jumps.
            image.setPixel(x, y,
                qRgb((x * 255 / width + (qRed(n) & 31)) & 255, (y * 255 / height + (qGreen(n) & 31)) & 255,
                    ((x + y) * 2 + (qBlue(n) & 15)) & 255));
        }
    return image;
}

// Four quadrants, red, green / blue, white, aligned to JPEG's 16 x 16 blocks, to see where a turn
// or a mirror puts each corner.
QImage quadrants()
{
    // The sides differ, so a quarter turn shows in the size too. Each quadrant is 32 x 16, a whole
    // number of 16 x 16 blocks, so no block mixes two colours.
    QImage image(64, 32, QImage::Format_RGB32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, y < 16 ? (x < 32 ? 0xFFFF0000u : 0xFF00FF00u) : (x < 32 ? 0xFF0000FFu : 0xFFFFFFFFu));
    return image;
}

// Gives an empty array when Qt cannot write the image. A Grayscale8 image becomes a one-component
// file, other formats used here a YCbCr one.
QByteArray qtJpeg(const QImage &image, bool progressive = false)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    // Switches between one interleaved scan and libjpeg's standard progression, which the
    // scan-count test below expects to be 10 scans for colour and 6 for grey.
    writer.setProgressiveScanWrite(progressive);
    return writer.write(image) ? out : QByteArray();
}

// libjpeg's own encoder at quality 90, for the kinds Qt does not write (encoders.h).
QByteArray libjpegEncoded(const uchar *pixels, int width, int height, int components, J_COLOR_SPACE in,
    const std::function<void(jpeg_compress_struct &)> &tune)
{
    return test::libjpegEncoded(pixels, width, height, components, in, [&](jpeg_compress_struct &info) {
        // The default quality goes in before `tune` runs, so a test that calls jpeg_set_quality
        // again, with 100 for example, has the last word.
        jpeg_set_quality(&info, 90, TRUE);
        tune(info);
    });
}

// Expects Format_RGB32: on a little-endian machine its pixels lie in memory as blue, green, red,
// filler, which is JCS_EXT_BGRX. Four bytes a pixel also means rows without padding, so the whole
// image can be passed as one block.
QByteArray libjpegEncoded(const QImage &rgb32, const std::function<void(jpeg_compress_struct &)> &tune)
{
    return libjpegEncoded(rgb32.constBits(), rgb32.width(), rgb32.height(), 4, JCS_EXT_BGRX, tune);
}

QImage qtDecoded(const QByteArray &file, bool autoTransform = false)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    // The format is named, so Qt does not choose a decoder by the content.
    QImageReader reader(&buffer, "jpeg");
    // With this off the pixels come as stored, whatever the EXIF block says; with it on Qt turns
    // them by the orientation.
    reader.setAutoTransform(autoTransform);
    // Grey files decode to a grey format, so the conversion makes them comparable with the RGB32
    // of the reader under test. A failed read stays a null image through the conversion, which
    // callers can test for.
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// An APP1 EXIF block with one entry, the orientation, placed right after SOI.
QByteArray withExif(const QByteArray &jpeg, const QByteArray &tiff)
{
    // The explicit length 6 keeps both zero bytes of the signature; built from the plain literal,
    // the array would end at the first of them.
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker. The 26-byte block of
    // orientationTiff makes a payload of 32 and a length of 34, written as 00 22.
    const int length = int(payload.size()) + 2;
    return jpeg.left(2) + bytes({0xFF, 0xE1, length >> 8, length & 0xFF}) + payload + jpeg.mid(2);
}

// Builds 26 bytes: an 8-byte TIFF header pointing at offset 8, an entry count of 1, one 12-byte
// entry (tag 0x0112, type 3 for SHORT, count 1, value) and a zero offset for the next directory. A
// SHORT sits in the first two bytes of the 4-byte value field, so the orientation is at byte 18 in
// little-endian order and at byte 19 in big-endian order.
QByteArray orientationTiff(int orientation, bool bigEndian)
{
    if (bigEndian)
        return bytes(
            {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0});
    return bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 0, 0, 0, 0});
}

// Counts start-of-scan markers over the whole file, headers included, so the number is right as
// long as no table or metadata segment happens to hold the same two bytes. The test encoders'
// plain output is what it is used on.
int countScans(const QByteArray &jpeg)
{
    return int(jpeg.count(QByteArray("\xFF\xDA", 2))); // entropy-coded data never holds FF DA
}

// A progressive grey JPEG with empty scans added until it has `total` scans: each one costs the
// decoder a pass over every block.
QByteArray jpegWithScans(int total)
{
    // Grey keeps the added scan header short, with a single component, and the progressive mode is
    // what allows scans for part of the coefficients.
    const QByteArray jpeg = qtJpeg(test::noisyImage(64, 64, 5).convertToFormat(QImage::Format_Grayscale8), true);
    // A scan header with no entropy-coded data behind it: length 8, one component with id 1,
    // coefficients 1 to 63, and 0x10 for a refinement from bit 1 down to bit 0. The next marker
    // follows at once.
    const QByteArray emptyScan = bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x10});
    // The extra scans must go in before the end marker, because a decoder stops there and would
    // not see them after it.
    const qsizetype eoi = jpeg.lastIndexOf(bytes({0xFF, 0xD9}));
    // The file's own scans count towards `total`: with 6 of them, a total of 1001 adds 995 empty
    // ones.
    return jpeg.left(eoi) + emptyScan.repeated(total - countScans(jpeg)) + jpeg.mid(eoi);
}

// The offset of the first frame header's fields after its marker (FF Cn, length, precision).
qsizetype frameHeader(const QByteArray &jpeg)
{
    // Walks the segments from the one after the two-byte SOI. It relies on each being FF, a marker
    // byte and a big-endian length, which holds for everything ahead of the frame header in these
    // files.
    for (qsizetype at = 2; at + 4 < jpeg.size();) {
        const uchar marker = uchar(jpeg[at + 1]);
        // C0 to C2 are the baseline, extended and progressive Huffman frames. The Huffman table
        // marker C4 lies outside the range, so a table ahead of the frame is stepped over. The
        // offset returned is that of the FF byte: the precision is at +4, the height at +5 and the
        // width at +7.
        if (marker >= 0xC0 && marker <= 0xC2)
            return at;
        // The length includes its own two bytes, so the marker's two are added. A segment at 2
        // with length 16 leads to the next one at 20.
        at += 2 + ((uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]));
    }
    // Reached when no such frame turns up. Callers use the result as an index, so they must pass a
    // file that has a C0 to C2 frame, which arithmetic-coded files do not.
    return -1;
}

// Changes the size the header claims and leaves the coded data alone, so the file lies about what
// it holds. Works on its own copy of the array. Each side has 16 bits: 20000 is 0x4E20 and is
// stored as 4E 20.
QByteArray withFrameSize(QByteArray jpeg, int width, int height)
{
    const qsizetype sof = frameHeader(jpeg);
    // The height comes before the width in a JPEG frame header.
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width);
    return jpeg;
}

// Gives an empty array when the encoder fails. The source may have any format; an opaque one gains
// an alpha of 255 on the way in.
QByteArray webpEncoded(const QImage &image, bool lossless)
{
    // ARGB32 lies in memory as blue, green, red, alpha on a little-endian machine, the order
    // WebPPictureImportBGRA reads.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless ? 1 : 0;
    config.exact = 1; // keep the colour of transparent pixels, so that lossless means every bit
    // For lossless files libwebp takes this number as effort, not as loss, so 50 still keeps every
    // pixel. For lossy ones it is the picture quality.
    config.quality = lossless ? 50 : 80;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Set before the import, so that the pixels are kept as ARGB. Without it the import would
    // convert them to YUV with halved chroma, and a lossless file could no longer match its
    // source.
    picture.use_argb = 1;
    picture.width = argb.width();
    picture.height = argb.height();
    // The import allocates the picture's own buffer from the width and height, so both must be set
    // by now. WebPPictureFree gives that buffer back.
    WebPPictureImportBGRA(&picture, argb.constBits(), int(argb.bytesPerLine()));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // The encoder hands out its bytes in pieces, and the memory writer joins them in a buffer of
    // its own. That buffer outlives the picture and has to be released separately.
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    QByteArray file
        = ok ? QByteArray(reinterpret_cast<const char *>(writer.mem), qsizetype(writer.size)) : QByteArray();
    // Comes after the copy into `file`, since it frees the bytes that copy reads.
    WebPMemoryWriterClear(&writer);
    return file;
}

// libwebp's own decode, the reference for lossy files: straight BGRA, Format_ARGB32's order.
QImage dwebpDecoded(const QByteArray &file)
{
    int width = 0, height = 0;
    uint8_t *pixels = WebPDecodeBGRA(
        reinterpret_cast<const uint8_t *>(file.constData()), std::size_t(file.size()), &width, &height);
    // A file libwebp refuses gives a null image, which then fails the comparison in the calling
    // test.
    if (!pixels)
        return {};
    // This QImage constructor only wraps the buffer, so the deep copy has to be made before
    // WebPFree releases it.
    QImage image = QImage(pixels, width, height, width * 4, QImage::Format_ARGB32).copy();
    WebPFree(pixels);
    return image;
}

// One animation frame and the position of its top left corner on the canvas. WebP stores offsets
// halved, so they should be even, as all those used here are.
struct Frame
{
    QImage image;
    QPoint at;
};

// Joins losslessly coded frames into an animation, in the order given. The result is empty when
// the muxer refuses, for example because a frame reaches outside the canvas.
QByteArray webpAnimation(QSize canvas, const std::vector<Frame> &frames)
{
    WebPMux *mux = WebPMuxNew();
    std::vector<QByteArray> bitstreams;
    for (const Frame &frame : frames) {
        // Lossless, so that the tests can demand the frame's exact pixels back.
        bitstreams.push_back(webpEncoded(frame.image, true));
        WebPMuxFrameInfo info{};
        info.bitstream
            = {reinterpret_cast<const uint8_t *>(bitstreams.back().constData()), std::size_t(bitstreams.back().size())};
        info.x_offset = frame.at.x();
        info.y_offset = frame.at.y();
        info.duration = 100;
        info.id = WEBP_CHUNK_ANMF;
        // The two settings together keep earlier frames on the canvas and blend later ones over
        // them. They make no difference to the first frame, which lands on an empty canvas.
        info.dispose_method = WEBP_MUX_DISPOSE_NONE;
        info.blend_method = WEBP_MUX_BLEND;
        // The final 1 asks the muxer to copy the bitstream, so `info` may point into an array
        // owned by this function.
        WebPMuxPushFrame(mux, &info, 1);
    }
    WebPMuxSetCanvasSize(mux, canvas.width(), canvas.height());
    const WebPMuxAnimParams params{0xFF808080u, 0}; // an opaque grey background, which is only a hint
    WebPMuxSetAnimationParams(mux, &params);
    WebPData assembled{};
    // Assembly checks the parts against each other and allocates the finished file. That buffer
    // does not belong to the mux, so it survives WebPMuxDelete and is released by WebPDataClear
    // once copied.
    const bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    QByteArray file
        = ok ? QByteArray(reinterpret_cast<const char *>(assembled.bytes), qsizetype(assembled.size)) : QByteArray();
    WebPDataClear(&assembled);
    return file;
}

// libwebp's animation decoder's first frame, straight BGRA.
QImage animDecoderFirstFrame(const QByteArray &file)
{
    // The decoder keeps pointing at these bytes, so `file` has to outlive it; here both last until
    // the function ends.
    const WebPData data{reinterpret_cast<const uint8_t *>(file.constData()), std::size_t(file.size())};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_BGRA;
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
    WebPAnimInfo info;
    // Set by WebPAnimDecoderGetNext to a canvas the decoder owns. It must not be freed here, and
    // it is gone once the decoder is deleted, hence the copy below.
    uint8_t *pixels = nullptr;
    int timestamp = 0;
    QImage image;
    // The checks run in order, so a decoder that could not be created is not used. The first
    // GetNext gives the whole canvas with the first frame placed on it, not just the frame's own
    // rectangle. Any failure leaves a null image.
    if (decoder && WebPAnimDecoderGetInfo(decoder, &info) && WebPAnimDecoderGetNext(decoder, &pixels, &timestamp))
        image = QImage(
            pixels, int(info.canvas_width), int(info.canvas_height), int(info.canvas_width) * 4, QImage::Format_ARGB32)
                    .copy();
    WebPAnimDecoderDelete(decoder);
    return image;
}

// Sets the alpha and keeps the colour, even under alpha 0. A negative `alpha` asks for a pattern:
// (7, 0) gets 7 * 37 = 259, which wraps to 3, so neighbours differ strongly and the values spread
// over the full range.
QImage withAlpha(QImage image, int alpha)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(
                x, y, (image.pixel(x, y) & 0xFFFFFFu) | (quint32(alpha < 0 ? (x * 37 + y * 11) & 255 : alpha) << 24));
    return image;
}

// Compares the colour channels one by one, each with the full tolerance, and ignores alpha. A test
// that cares about alpha checks it separately.
bool near(QRgb actual, QRgb expected, int tolerance)
{
    return std::abs(qRed(actual) - qRed(expected)) <= tolerance
        && std::abs(qGreen(actual) - qGreen(expected)) <= tolerance
        && std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

// A scan script where every component has a sequential scan of its own (not interleaved).
void oneScanPerComponent(jpeg_compress_struct &info)
{
    // Static because the compressor keeps the pointer and reads the script when compression
    // starts, after this function has returned. Each call writes the same values again, so sharing
    // the array between calls does no harm.
    static jpeg_scan_info scans[3];
    // The fields are one component with index i, the spectral range 0 to 63 and no successive
    // approximation, which is a complete sequential scan. The picture must have exactly the three
    // components that the script covers.
    for (int i = 0; i < 3; ++i)
        scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
    info.scan_info = scans;
    info.num_scans = 3;
}

// A progressive grey JPEG of `side` x `side` with all-zero coefficients, written byte by byte, with
// `scans` scans in all: a DC scan whose every block takes the one-bit code of category 0 (so the
// file is as long as its picture needs), then empty AC scans, which cost the decoder a pass over
// every block each.
QByteArray zeroProgressiveJpeg(int side, int scans)
{
    QByteArray file = bytes({0xFF, 0xD8});
    // The quantisation table segment: length 0x43 = 67, made of 2 length bytes, 1 byte for
    // precision and number, and 64 steps of 1.
    file += bytes({0xFF, 0xDB, 0x00, 0x43, 0x00}) + QByteArray(64, char(1));
    // A progressive frame header of length 11: 8 bits a sample, height, width, and one component
    // with id 1, sampling 1 x 1 and table 0. Both sides take two bytes, so 16384 is written as 40
    // 00.
    file += bytes(
        {0xFF, 0xC2, 0x00, 0x0B, 0x08, side >> 8, side & 0xFF, side >> 8, side & 0xFF, 0x01, 0x01, 0x11, 0x00});
    // A Huffman table is 16 counts, one for each code length, followed by the symbols. Here a
    // single code of length 1 stands for the symbol 0, 17 bytes in all, which gives the segments
    // below their length of 2 + 1 + 17 = 20.
    const QByteArray oneCode = bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}); // one code, "0", for 0
    file += bytes({0xFF, 0xC4, 0x00, 0x14, 0x00}) + oneCode; // DC table 0
    file += bytes({0xFF, 0xC4, 0x00, 0x14, 0x10}) + oneCode; // AC table 0: end of block
    // The DC scan: coefficients 0 to 0 at full precision. It has to come first, as a progressive
    // file sends a component's DC before its AC coefficients.
    file += bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
    // Blocks are counted with partial ones rounded up. A side of 64 makes 8 x 8 = 64 blocks and so
    // 8 data bytes; a side of 16384 makes 2048 x 2048 blocks and 524288 bytes.
    const qint64 blocks = qint64((side + 7) / 8) * ((side + 7) / 8);
    // A zero bit is the code for "no DC difference", so each zero byte covers eight blocks. As no
    // byte is FF, no stuffing is needed.
    file += QByteArray(qsizetype((blocks + 7) / 8), '\0');
    // Covers coefficients 1 to 63 in a first pass at full precision (the last byte is 0, where
    // jpegWithScans has a refinement) and again has no data of its own. The DC scan counts as one,
    // so `scans - 1` of these are added.
    const QByteArray emptyScan = bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00});
    return file + emptyScan.repeated(scans - 1) + bytes({0xFF, 0xD9});
}

// Every row of `file` through the band reader, or a null image when it does not take the file.
QImage bandRead(const QByteArray &file)
{
    // The source is given a view of `file`, which the caller keeps alive for the whole call.
    imagefiles::RowSourceOpen opened = imagefiles::openRowSource(
        {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, imagefiles::StreamLimits);
    if (!opened.source)
        return {};
    imagefiles::RowSource &source = *opened.source;
    QImage image(source.width(), source.height(), source.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // All rows are asked for in one band. A read that fails part way also gives a null image, so a
    // half-filled picture is not taken for a result.
    return source.read(image.bits(), image.bytesPerLine(), image.height()) ? image : QImage();
}

// The EXIF orientations as they are defined: the pixel the viewer sees at (x, y), from `source`.
QImage oriented(const QImage &source, int orientation)
{
    const int w = source.width(), h = source.height();
    // Orientations 5 to 8 involve a quarter turn or a transposition and swap the sides; the others
    // keep them.
    const bool turns = orientation >= 5 && orientation <= 8;
    QImage out(turns ? h : w, turns ? w : h, source.format());
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            QPoint from;
            // Each case names the stored pixel that ends up at (x, y). For orientation 6 and a 64
            // x 32 source the result is 32 x 64, and its corner (0, 0) comes from (0, 31), the
            // stored bottom left. For orientation 8 it comes from (63, 0), the stored top right.
            switch (orientation) {
            case 2:
                from = {w - 1 - x, y};
                break;
            case 3:
                from = {w - 1 - x, h - 1 - y};
                break;
            case 4:
                from = {x, h - 1 - y};
                break;
            case 5:
                from = {y, x};
                break;
            case 6:
                from = {y, h - 1 - x};
                break;
            case 7:
                from = {w - 1 - y, h - 1 - x};
                break;
            case 8:
                from = {w - 1 - y, x};
                break;
            // Takes in 1 as well as values outside 1 to 8, so an undefined orientation such as 9
            // leaves the picture as stored.
            default:
                from = {x, y};
                break;
            }
            out.setPixel(x, y, source.pixel(from));
        }
    return out;
}

// `webp` in a VP8X container with `exif` as its EXIF chunk.
QByteArray withWebpExif(const QByteArray &webp, const QByteArray &exif, const char *fourcc = "EXIF")
{
    // A view of the caller's bytes; the 1 passed to WebPMuxCreate makes the mux copy them.
    const WebPData image{reinterpret_cast<const uint8_t *>(webp.constData()), std::size_t(webp.size())};
    WebPMux *mux = WebPMuxCreate(&image, 1);
    const WebPData chunk{reinterpret_cast<const uint8_t *>(exif.constData()), std::size_t(exif.size())};
    WebPData assembled{};
    // Stops at the first step that fails, so a mux that could not be created is not used, and the
    // result is then an empty array. `fourcc` lets a test put the block in as another kind of
    // chunk, such as ICCP.
    const bool ok = mux && WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK
        && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    QByteArray file
        = ok ? QByteArray(reinterpret_cast<const char *>(assembled.bytes), qsizetype(assembled.size)) : QByteArray();
    WebPDataClear(&assembled);
    return file;
}

// A segment put right after the SOI marker (so the last one put comes first).
QByteArray withSegment(const QByteArray &jpeg, int marker, const QByteArray &payload)
{
    // The length has 16 bits and includes itself, so a payload can be at most 65533 bytes.
    const int length = int(payload.size()) + 2;
    return jpeg.left(2) + bytes({0xFF, marker, length >> 8, length & 0xFF}) + payload + jpeg.mid(2);
}

// The profile as APP2 "ICC_PROFILE" chunks of at most 65519 bytes, numbered from 1, in `order`
// (indices of chunks; all of them when empty).
QByteArray withIcc(QByteArray jpeg, const QByteArray &icc, QList<int> order = {})
{
    // The 65533 bytes a segment holds, less 12 for the signature with its zero byte and 2 for the
    // chunk's number and the count.
    constexpr int Chunk = 65519;
    // Rounds up: 65519 bytes make one chunk, 65520 make two, and an empty profile makes none,
    // which leaves the JPEG as it was.
    const int count = int((icc.size() + Chunk - 1) / Chunk);
    if (order.isEmpty())
        for (int i = 0; i < count; ++i)
            order << i;
    // Put last first: each goes in right after the SOI.
    for (auto it = order.crbegin(); it != order.crend(); ++it)
        jpeg = withSegment(jpeg, 0xE2,
            QByteArray("ICC_PROFILE\0", 12) + bytes({*it + 1, count}) + icc.mid(qsizetype(*it) * Chunk, Chunk));
    return jpeg;
}

QByteArray withJpegMetadata(const QByteArray &jpeg, const imagefiles::Metadata &m)
{
    // Each insertion lands ahead of the earlier ones, so the finished file has EXIF first, then
    // XMP, then the ICC chunks. The XMP signature is 28 characters and a zero byte, hence the 29.
    QByteArray file = withIcc(jpeg, m.icc);
    file = withSegment(file, 0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + m.xmp);
    return withExif(file, m.exif);
}

// Puts any number of chunks into one WebP container. The names are four characters long, so XMP is
// given with a trailing space.
QByteArray withWebpChunks(const QByteArray &webp, const QList<std::pair<const char *, QByteArray>> &chunks)
{
    const WebPData image{reinterpret_cast<const uint8_t *>(webp.constData()), std::size_t(webp.size())};
    WebPMux *mux = WebPMuxCreate(&image, 1);
    bool ok = mux != nullptr;
    for (const auto &[name, block] : chunks) {
        const WebPData chunk{reinterpret_cast<const uint8_t *>(block.constData()), std::size_t(block.size())};
        // `ok` stays false once a step has failed, which skips the steps after it. The result is
        // then empty rather than a file that lacks a chunk.
        ok = ok && WebPMuxSetChunk(mux, name, &chunk, 1) == WEBP_MUX_OK;
    }
    WebPData assembled{};
    ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    QByteArray file
        = ok ? QByteArray(reinterpret_cast<const char *>(assembled.bytes), qsizetype(assembled.size)) : QByteArray();
    WebPDataClear(&assembled);
    return file;
}

// The luma's sampling factors of a JPEG (2 x 2 against 1 x 1 chroma is 4:2:0), as libjpeg reads them.
QSize lumaSampling(const QByteArray &jpeg)
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The standard error handler ends the process on a fatal error, so this helper is for files
    // known to be well formed. It has to be in place before jpeg_create_decompress, which may
    // already report errors.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const uchar *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    // Reading the header is enough to fill in the sampling factors; no pixels are decoded.
    // Component 0 is the luma.
    jpeg_read_header(&info, TRUE);
    const QSize factors(info.comp_info[0].h_samp_factor, info.comp_info[0].v_samp_factor);
    jpeg_destroy_decompress(&info);
    return factors;
}

// Gives an empty array when the writer fails, so that callers need to test one value.
QByteArray encoded(const QImage &image, const imagefiles::WriteOptions &options)
{
    QByteArray out;
    return imagefiles::encodeImage(image, out, options) ? out : QByteArray();
}

// Sets the format and the metadata and leaves everything else, quality among it, at its default
// for the test to change.
imagefiles::WriteOptions writing(const QByteArray &format, const imagefiles::Metadata &metadata = {})
{
    imagefiles::WriteOptions options;
    options.format = format;
    options.metadata = metadata;
    return options;
}

ReadOptions withMetadata()
{
    ReadOptions options;
    options.metadata = true;
    return options;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with `_data` adds. Values
// are fetched by column name, so a column's name and type must agree in both places. The tests
// share no state; each row carries or builds its own file.
class TestJpegWebp : public QObject
{
    Q_OBJECT

private slots:
    void jpegPixelsAreLibjpegTurbos_data()
    {
        QTest::addColumn<QByteArray>("file");
        // 67 x 45 leaves 3 and 13 pixels over after whole 16 x 16 blocks, so the rows below cover
        // partial blocks both ways.
        const QImage photo = photoLike(67, 45, 1);
        QTest::newRow("colour, 4:2:0") << qtJpeg(photo);
        QTest::newRow("grey") << qtJpeg(photo.convertToFormat(QImage::Format_Grayscale8));
        QTest::newRow("progressive colour") << qtJpeg(photo, true);
        QTest::newRow("progressive grey") << qtJpeg(photo.convertToFormat(QImage::Format_Grayscale8), true);
        // The interval counts interleaved units of blocks, so restarts fall in the middle of rows.
        QTest::newRow("restart marker every 3 blocks")
            << libjpegEncoded(photo, [](jpeg_compress_struct &info) { info.restart_interval = 3; });
        QTest::newRow("4:4:4, quality 100") << libjpegEncoded(photo, [](jpeg_compress_struct &info) {
            jpeg_set_quality(&info, 100, TRUE);
            // Equal factors for all components mean that no chroma is halved. They are set here
            // after libjpeg's defaults, which would give the luma 2 x 2.
            for (int i = 0; i < 3; ++i)
                info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
        });
        QTest::newRow("RGB stored without YCbCr")
            << libjpegEncoded(photo, [](jpeg_compress_struct &info) { jpeg_set_colorspace(&info, JCS_RGB); });
        QTest::newRow("arithmetic coding")
            << libjpegEncoded(photo, [](jpeg_compress_struct &info) { info.arith_code = TRUE; });
        QTest::newRow("progressive, arithmetic coding") << libjpegEncoded(photo, [](jpeg_compress_struct &info) {
            jpeg_simple_progression(&info);
            info.arith_code = TRUE;
        });
        // An orientation that asks for no change has to leave the pixels alone. The reference is
        // decoded without any turning.
        QTest::newRow("orientation 1 stated") << withExif(qtJpeg(photo), orientationTiff(1, false));
        QTest::newRow("bytes after the end marker") << qtJpeg(photo) + QByteArray(100, 'x');
    }

    void jpegPixelsAreLibjpegTurbos()
    {
        QFETCH(QByteArray, file);
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        // Grey files are held to RGB32 as well, so callers get one opaque format whatever the
        // file's components.
        QCOMPARE(result.image.format(), QImage::Format_RGB32);
        const QImage expected = qtDecoded(file);
        QVERIFY(!expected.isNull());
        // No tolerance: both sides decode with the same library, so a single level of difference
        // means the reader set it up or converted its rows differently.
        COMPARE_IMAGES(result.image, expected);
    }

    // Stored values, all four of them, and the colour they make; flat 16 x 16 blocks keep the
    // compression error to a unit or two.
    void jpegCmykIsConverted_data()
    {
        QTest::addColumn<int>("storedAs");
        QTest::addColumn<bool>("adobe");
        QTest::addColumn<QByteArray>("cmyk");
        QTest::addColumn<QList<QRgb>>("colours");
        // Four bytes of C, M, Y and K for each block, stored inverted, so that 255 is no ink. A
        // channel is then colour times black over 255: 200, 100, 50 with 128 gives 100, 50, 25,
        // the 0x643219 expected below.
        const QByteArray inverted = bytes({255, 0, 255, 255, 200, 100, 50, 128, 255, 255, 255, 0, 30, 220, 140, 255});
        const QList<QRgb> fromInverted{0xFFFF00FFu, 0xFF643219u, 0xFF000000u, 0xFF1EDC8Cu};
        QTest::newRow("CMYK, Adobe's inverted values") << int(JCS_CMYK) << true << inverted << fromInverted;
        QTest::newRow("YCCK, Adobe's inverted values") << int(JCS_YCCK) << true << inverted << fromInverted;
        // Here 255 is full ink. 55, 155, 205, 127 are 255 less the inverted values 200, 100, 50,
        // 128 above, so the same colour must come out; no ink at all gives white.
        QTest::newRow("CMYK without Adobe's marker: ink amounts")
            << int(JCS_CMYK) << false << bytes({0, 255, 0, 0, 55, 155, 205, 127, 0, 0, 0, 255, 0, 0, 0, 0})
            << QList<QRgb>{0xFFFF00FFu, 0xFF643219u, 0xFF000000u, 0xFFFFFFFFu};
    }

    void jpegCmykIsConverted()
    {
        QFETCH(int, storedAs);
        QFETCH(bool, adobe);
        QFETCH(QByteArray, cmyk);
        QFETCH(QList<QRgb>, colours);
        const int width = 16 * int(colours.size()), height = 16;
        std::vector<uchar> pixels(std::size_t(width) * height * 4);
        // Repeats each block's four bytes over a 16 x 16 square, with the squares side by side in
        // one row.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::memcpy(&pixels[(std::size_t(y) * width + x) * 4], cmyk.constData() + (x / 16) * 4, 4);
        const QByteArray file
            = libjpegEncoded(pixels.data(), width, height, 4, JCS_CMYK, [&](jpeg_compress_struct &info) {
                  // The order matters: jpeg_set_colorspace sets the Adobe flag itself for CMYK and
                  // YCCK, so a test's own choice must be written after it.
                  jpeg_set_colorspace(&info, J_COLOR_SPACE(storedAs));
                  info.write_Adobe_marker = adobe;
                  jpeg_set_quality(&info, 100, TRUE);
              });
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(result.image.format(), QImage::Format_RGB32);
        // Two points inside each block are looked at, away from its edges, where a neighbour's
        // colour could bleed in.
        for (int block = 0; block < colours.size(); ++block)
            for (const QPoint at : {QPoint(block * 16 + 3, 3), QPoint(block * 16 + 12, 12)}) {
                const QRgb actual = test::stored(result.image, at.x(), at.y());
                QVERIFY2(qAlpha(actual) == 255 && near(actual, colours[block], 3),
                    qPrintable(QStringLiteral("block %1: %2").arg(block).arg(actual, 8, 16)));
            }
    }

    void jpegOrientationIsApplied_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<bool>("bigEndian");
        QTest::addColumn<QRgb>("topLeft");
        QTest::addColumn<QRgb>("topRight");
        // Stored, the picture has red and green on top, blue and white below. The two upper
        // corners after turning suffice to tell all eight orientations apart, since no two of them
        // give the same pair.
        const QRgb red = 0xFFFF0000u, green = 0xFF00FF00u, blue = 0xFF0000FFu, white = 0xFFFFFFFFu;
        QTest::newRow("1 as stored") << 1 << false << red << green;
        QTest::newRow("2 mirrored") << 2 << false << green << red;
        QTest::newRow("3 half turn") << 3 << false << white << blue;
        QTest::newRow("4 flipped") << 4 << false << blue << white;
        QTest::newRow("5 transposed") << 5 << false << red << blue;
        QTest::newRow("6 quarter turn clockwise") << 6 << false << blue << red;
        QTest::newRow("7 transversed") << 7 << false << white << green;
        QTest::newRow("8 quarter turn anticlockwise") << 8 << false << green << white;
        QTest::newRow("6, big-endian EXIF") << 6 << true << blue << red;
        QTest::newRow("8, big-endian EXIF") << 8 << true << green << white;
    }

    void jpegOrientationIsApplied()
    {
        QFETCH(int, orientation);
        QFETCH(bool, bigEndian);
        QFETCH(QRgb, topLeft);
        QFETCH(QRgb, topRight);
        const QByteArray file = withExif(qtJpeg(quadrants()), orientationTiff(orientation, bigEndian));
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        // Checked twice: pixel for pixel against Qt's own turning, and below against the corner
        // colours written out by hand, which do not depend on Qt.
        COMPARE_IMAGES(result.image, qtDecoded(file, true));
        const QImage &image = result.image;
        // Orientations 5 to 8 swap the sides of the 64 x 32 picture.
        QCOMPARE(image.size(), orientation >= 5 ? QSize(32, 64) : QSize(64, 32));
        QVERIFY(near(image.pixel(4, 4), topLeft, 24));
        // The point 5 in from the right mirrors the 4 from the left. The tolerance leaves room for
        // quality 90 with halved chroma.
        QVERIFY(near(image.pixel(image.width() - 5, 4), topRight, 24));

        // Rows are placed in batches: a picture of several batches with a partial last one, and
        // partial blocks at the edges.
        const QByteArray photo = withExif(qtJpeg(photoLike(77, 70, 21)), orientationTiff(orientation, bigEndian));
        const ReadResult photoResult = read(photo);
        QVERIFY2(photoResult, qPrintable(photoResult.cause.text()));
        COMPARE_IMAGES(photoResult.image, qtDecoded(photo, true));
    }

    // An EXIF block that lies about its layout leaves the picture as stored; none of it is read
    // from outside the block.
    void jpegExifThatLiesIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("tiff");
        // Valid orientations are 1 to 8, so 9 and 0 test both sides of the range in a block that
        // is otherwise sound.
        QTest::newRow("orientation 9") << orientationTiff(9, false);
        QTest::newRow("orientation 0") << orientationTiff(0, false);
        // The offset reads 0xFFFFFFF0, so adding even a small length to it in 32 bits would wrap
        // round to a low address and pass a careless bounds check.
        QTest::newRow("directory past the block") << bytes({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF});
        // The one entry present has tag 0x0111, not the orientation's 0x0112, so a reader has to
        // go on to a second entry that lies outside the block.
        QTest::newRow("65535 entries in a block of one")
            << bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0x11, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0});
        // The first 16 bytes are the header, the count and six of the entry's twelve bytes: tag
        // and type are there, the value is missing.
        QTest::newRow("entry cut off") << orientationTiff(6, false).left(16);
        QTest::newRow("header cut off") << bytes({'I', 'I', 42});
        QTest::newRow("no byte order") << bytes(
            {'X', 'X', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0});
        QTest::newRow("wrong magic number")
            << bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0});
    }

    void jpegExifThatLiesIsIgnored()
    {
        QFETCH(QByteArray, tiff);
        // The reference is the same picture without any EXIF block, so both turning it and
        // refusing it would fail the test.
        const QByteArray plain = qtJpeg(quadrants());
        const ReadResult result = read(withExif(plain, tiff));
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, qtDecoded(plain));
    }

    // A file holding more pictures after the first (a gain map, the other images of an MPF file)
    // gives its first picture, whatever its kind.
    void jpegFollowedByMoreGivesTheFirst_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("more");
        const QImage photo = photoLike(67, 45, 31);
        // The pictures that follow differ from the first in size and kind, so a reader that took
        // up their headers or scans would not give the expected pixels.
        const QByteArray gainMap = qtJpeg(photoLike(34, 23, 32).convertToFormat(QImage::Format_Grayscale8));
        const QByteArray progressive = qtJpeg(photoLike(40, 30, 33), true);
        QTest::newRow("baseline, a gain map after") << qtJpeg(photo) << gainMap;
        QTest::newRow("baseline, a progressive picture after") << qtJpeg(photo) << progressive;
        QTest::newRow("baseline, two pictures after") << qtJpeg(photo) << gainMap + progressive;
        QTest::newRow("progressive, a gain map after") << qtJpeg(photo, true) << gainMap;
        QTest::newRow("one scan per component, a gain map after")
            << libjpegEncoded(photo, oneScanPerComponent) << gainMap;
        QTest::newRow("restart markers, a gain map after")
            << libjpegEncoded(photo, [](jpeg_compress_struct &info) { info.restart_interval = 3; }) << gainMap;
        QTest::newRow("arithmetic coding, a gain map after")
            << libjpegEncoded(photo, [](jpeg_compress_struct &info) { info.arith_code = TRUE; }) << gainMap;
        QTest::newRow("orientation 6, a gain map after")
            << withExif(qtJpeg(photo), orientationTiff(6, false)) << gainMap;
    }

    void jpegFollowedByMoreGivesTheFirst()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, more);
        const ReadResult result = read(first + more);
        QVERIFY2(result, qPrintable(result.cause.text()));
        // Qt is given `first` alone, so the reference cannot be affected by what follows. Turning
        // is on for the row with orientation 6.
        COMPARE_IMAGES(result.image, qtDecoded(first, true));
    }

    // Files of several scans (progressive, or sequential with a scan per component) are read by rows
    // out of libjpeg's last pass, row for row the whole-picture reader's pixels, in bands of any height.
    void jpegSeveralScansAreReadByRows_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("scans");
        QTest::addColumn<int>("band");
        const QImage photo = photoLike(67, 45, 34);
        // Gives all components the full resolution, where the encoder's default would halve the
        // chroma.
        const auto sampled = [](jpeg_compress_struct &info) {
            for (int i = 0; i < 3; ++i)
                info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
        };
        QTest::newRow("sequential, a scan per component, row by row") << libjpegEncoded(
            photo, [&](jpeg_compress_struct &info) {
                sampled(info);
                oneScanPerComponent(info);
            }) << 3 << 1;
        // The 10 and the 7 are the file's scan count, which the test checks, and the band height.
        // 45 rows in bands of 7 make six full bands and a last one of 3.
        QTest::newRow("progressive 4:2:0, bands of 7") << qtJpeg(photo, true) << 10 << 7;
        // A band taller than the picture: the test cuts it to the 45 rows there are and reads them
        // at once.
        QTest::newRow("progressive grey, one band")
            << qtJpeg(photo.convertToFormat(QImage::Format_Grayscale8), true) << 6 << 1000;
        QTest::newRow("progressive 4:4:4, bands of 16") << libjpegEncoded(photo, [&](jpeg_compress_struct &info) {
            sampled(info);
            jpeg_simple_progression(&info);
        }) << 10 << 16;
        QTest::newRow("progressive, restart markers, bands of 3") << libjpegEncoded(
            photo, [](jpeg_compress_struct &info) {
                jpeg_simple_progression(&info);
                info.restart_interval = 2;
            }) << 10 << 3;
    }

    void jpegSeveralScansAreReadByRows()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, scans);
        QFETCH(int, band);
        // Makes sure that the encoder really wrote the several scans the row is about; otherwise
        // the test could pass on a one-scan file.
        QCOMPARE(countScans(file), scans);
        const ReadResult whole = read(file);
        QVERIFY2(whole, qPrintable(whole.cause.text()));
        imagefiles::RowSourceOpen opened = imagefiles::openRowSource(
            {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, imagefiles::StreamLimits);
        QVERIFY2(opened.source, qPrintable(opened.cause.text()));
        imagefiles::RowSource &source = *opened.source;
        QImage banded(source.width(), source.height(), QImage::Format_RGB32);
        // The last band is cut to the rows left, as the source must not be asked to write past the
        // image. The rows go straight into their place in `banded`, so a band that is off by a row
        // shows up in the comparison.
        for (int top = 0; top < banded.height(); top += band)
            QVERIFY2(source.read(banded.scanLine(top), banded.bytesPerLine(), std::min(band, banded.height() - top)),
                qPrintable(source.cause().text()));
        COMPARE_IMAGES(banded, whole.image);
    }

    // The work of a progressive file grows with its scans times its area: a budget in proportion to
    // the picture refuses a large one with many scans before anything is decoded, while a small one
    // may have as many scans as the count limit lets through and a large one the scans encoders write.
    void jpegScanWorkIsBoundedByThePicture_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("scans");
        QTest::addColumn<bool>("readable");
        // Scans times area sets the rows apart: 16384 squared with 80 scans is about 21.5 thousand
        // million pixel visits, 4096 squared with 40 about 671 million, 64 squared with 1000 about
        // 4 million. The first row has fewer scans than the count limit of 1000, so the refusal
        // must come from the work and not the count.
        QTest::newRow("16384 square, 999 scans: refused") << 16384 << 999 << false;
        QTest::newRow("16384 square, 80 scans: refused") << 16384 << 80 << false;
        QTest::newRow("4096 square, 40 scans: read") << 4096 << 40 << true;
        QTest::newRow("64 square, 1000 scans: read") << 64 << 1000 << true;
    }

    void jpegScanWorkIsBoundedByThePicture()
    {
        QFETCH(int, side);
        QFETCH(int, scans);
        QFETCH(bool, readable);
        const QByteArray file = zeroProgressiveJpeg(side, scans);
        QCOMPARE(countScans(file), scans);
        const ReadResult result = read(file);
        const imagefiles::RowSourceOpen byRows = imagefiles::openRowSource(
            {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, imagefiles::StreamLimits);
        // Both readers must come to the same decision, and the band reader must already make it on
        // opening, before a row is asked for.
        QCOMPARE(bool(byRows.source), readable);
        if (!readable) {
            QVERIFY(!result);
            QCOMPARE(result.cause, causes::tooMuchWork());
            QCOMPARE(byRows.cause, result.cause);
            return;
        }
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(result.image.size(), QSize(side, side));
        // All coefficients are zero, and JPEG shifts samples by 128, so the whole picture is mid
        // grey. The last pixel shows that decoding reached the end.
        QCOMPARE(result.image.pixel(side - 1, side - 1), qRgb(128, 128, 128));
    }

    void webpOrientationIsApplied_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<bool>("bigEndian");
        QTest::addColumn<bool>("animated");
        for (int orientation = 1; orientation <= 8; ++orientation)
            QTest::addRow("%d", orientation) << orientation << QByteArray() << false << false;
        QTest::newRow("6, big-endian") << 6 << QByteArray() << true << false;
        // The block in a WebP chunk may start with the signature JPEG uses. The reader has to skip
        // it to find the TIFF header.
        QTest::newRow("8, after an \"Exif\\0\\0\" prefix") << 8 << QByteArray("Exif\0\0", 6) << false << false;
        QTest::newRow("5, animation's first frame") << 5 << QByteArray() << false << true;
        // An orientation outside 1 to 8 must neither turn the picture nor make the file fail.
        QTest::newRow("9, out of range: as stored") << 9 << QByteArray() << false << false;
    }

    void webpOrientationIsApplied()
    {
        QFETCH(int, orientation);
        QFETCH(QByteArray, prefix);
        QFETCH(bool, bigEndian);
        QFETCH(bool, animated);
        const QImage source = test::noisyImage(13, 71, 41); // three bands of rows, the last one short
        const QByteArray plain
            = animated ? webpAnimation(source.size(), {{source, {}}, {source, {}}}) : webpEncoded(source, true);
        const QByteArray file = withWebpExif(plain, prefix + orientationTiff(orientation, bigEndian));
        // An empty array means that the muxer failed, which would otherwise look like a fault of
        // the reader.
        QVERIFY(!file.isEmpty());
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        // Lossless files allow an exact comparison, here against `oriented`, which works from the
        // definitions and shares no code with the reader.
        COMPARE_IMAGES(result.image, oriented(source.convertToFormat(QImage::Format_RGB32), orientation));
    }

    // What a photo carries besides its pixels is read when asked for, each block as the file
    // holds it; a block that is broken is dropped and the picture read all the same.
    void metadataIsRead_data()
    {
        using imagefiles::Metadata;
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Metadata>("expected");
        const QImage photo = photoLike(37, 29, 5);
        const Metadata camera = test::cameraMetadata(37, 29);
        const QByteArray jpeg = qtJpeg(photo);
        QTest::newRow("jpeg: APP1 EXIF and XMP, the ICC profile in two APP2 chunks")
            << withJpegMetadata(jpeg, camera) << camera;
        // Numbers 2 and then 1 in the file. The index lists in these rows assume a profile of
        // exactly two chunks, so the fixture's must be over 65519 and at most 131038 bytes.
        QTest::newRow("jpeg: ICC chunks stored out of order, joined by their numbers")
            << withIcc(jpeg, camera.icc, {1, 0}) << Metadata{{}, camera.icc, {}};
        // The lone chunk says it is 1 of 2, so the reader can tell that the profile is incomplete.
        QTest::newRow("jpeg: an ICC chunk missing, the profile dropped")
            << withIcc(jpeg, camera.icc, {0}) << Metadata{};
        // The numbers are 1, 1, 2 of 2: every part is there, but one is given twice, and that
        // makes the whole profile doubtful.
        QTest::newRow("jpeg: an ICC chunk twice, the profile dropped")
            << withIcc(jpeg, camera.icc, {0, 0, 1}) << Metadata{};
        const QByteArray webp = webpEncoded(photo, false);
        QTest::newRow("webp: EXIF, ICCP and XMP chunks")
            << withWebpChunks(webp, {{"EXIF", camera.exif}, {"ICCP", camera.icc}, {"XMP ", camera.xmp}}) << camera;
        QTest::newRow("webp: EXIF after an \"Exif\\0\\0\" prefix") << withWebpChunks(webp,
            {{"EXIF", QByteArray("Exif\0\0", 6) + camera.exif}}) << Metadata{camera.exif, {}, {}};
        QTest::newRow("webp: a simple file has none") << webp << Metadata{};
    }

    void metadataIsRead()
    {
        QFETCH(QByteArray, file);
        QFETCH(imagefiles::Metadata, expected);
        const ReadResult result = read(file, withMetadata());
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(result.metadata.exif, expected.exif);
        // The profile is large, so its size is compared first, where a failure prints two numbers;
        // QVERIFY on the contents prints neither side.
        QCOMPARE(result.metadata.icc.size(), expected.icc.size());
        QVERIFY(result.metadata.icc == expected.icc);
        QCOMPARE(result.metadata.xmp, expected.xmp);
        QVERIFY(read(file).metadata.isEmpty()); // not asked for: not kept

        // The band reader has it before the first row.
        const imagefiles::Bytes bytes(reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size()));
        const imagefiles::RowSourceOpen rows = imagefiles::openRowSource(bytes, imagefiles::StreamLimits);
        // The band reader does not take WebP files with metadata chunks, so this part does not run
        // for those rows.
        if (rows.source) {
            QCOMPARE(rows.source->metadata().exif, expected.exif);
            QVERIFY(rows.source->metadata().icc == expected.icc);
            QCOMPARE(rows.source->metadata().xmp, expected.xmp);
        }
    }

    // The writers put the background's metadata back for the picture written: upright (the pixels
    // are turned already), of the output's size.
    void metadataIsWritten_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<bool>("bigEndian");
        QTest::addColumn<bool>("keepsExif");
        QTest::newRow("jpeg") << QByteArray("jpeg") << false << true;
        QTest::newRow("jpeg, big-endian EXIF") << QByteArray("jpeg") << true << true;
        QTest::newRow("webp") << QByteArray("webp") << false << true;
        // "webp100" is no format of its own: the test uses the first four letters as the format
        // and takes the full name as a request for quality 100.
        QTest::newRow("webp lossless") << QByteArray("webp100") << true << true;
        QTest::newRow("tiff: ICC and XMP only") << QByteArray("tiff") << false << false;
    }

    void metadataIsWritten()
    {
        QFETCH(QByteArray, format);
        QFETCH(bool, bigEndian);
        QFETCH(bool, keepsExif);
        const QImage picture = photoLike(41, 23, 9);
        // Taken turned: the camera's block gives the sides as stored, swapped.
        imagefiles::WriteOptions options = writing(format.left(4), test::cameraMetadata(23, 41, bigEndian));
        if (format == "webp100")
            options.quality = 100;
        const QByteArray file = encoded(picture, options);
        QVERIFY(!file.isEmpty());
        const ReadResult back = read(file, withMetadata());
        QVERIFY2(back, qPrintable(back.cause.text()));
        // The block went in with the sides swapped. Had its orientation been copied as it was, the
        // reader would turn the picture and the size would be 23 x 41.
        QCOMPARE(back.image.size(), picture.size()); // orientation 1: not turned again
        if (keepsExif) {
            // 0x0112 is the orientation; 0xA002 and 0xA003 are the picture's width and height. The
            // written block must state 1, 41 and 23 in place of what the camera gave.
            QCOMPARE(test::exifValue(back.metadata.exif, 0x0112), std::optional<quint32>(1));
            QCOMPARE(test::exifValue(back.metadata.exif, 0xA002), std::optional<quint32>(41));
            QCOMPARE(test::exifValue(back.metadata.exif, 0xA003), std::optional<quint32>(23));
            // The camera's text has to survive, which shows that the block was amended and not
            // replaced by a new one.
            QVERIFY(back.metadata.exif.contains("Cam"));
        } else {
            QVERIFY(back.metadata.exif.isEmpty());
        }
        QVERIFY(back.metadata.icc == test::iccProfile());
        QCOMPARE(back.metadata.xmp, test::xmpPacket());
        // The band readers (JPEG, TIFF; WebP has none) read the same.
        const imagefiles::Bytes bytes(reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size()));
        const imagefiles::RowSourceOpen rows = imagefiles::openRowSource(bytes, imagefiles::StreamLimits);
        // A WebP that carries metadata is left to the whole reader, so no source opens for either
        // WebP row.
        QCOMPARE(bool(rows.source), !format.startsWith("webp"));
        if (rows.source) {
            QCOMPARE(rows.source->metadata().exif, back.metadata.exif);
            QVERIFY(rows.source->metadata().icc == back.metadata.icc);
            QCOMPARE(rows.source->metadata().xmp, back.metadata.xmp);
        }

        // None given, none written.
        QVERIFY(read(encoded(picture, writing(format.left(4))), withMetadata()).metadata.isEmpty());
    }

    // The block an output keeps: orientation 1 and the output's sides wherever the block has
    // them; a block whose structure lies is dropped, not copied.
    void exifForOutput_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("hasDimensions");
        QTest::newRow("little-endian camera block") << test::cameraExif(false, 8, 10, 20) << 300 << 200 << true << true;
        QTest::newRow("big-endian camera block") << test::cameraExif(true, 6, 10, 20) << 300 << 200 << true << true;
        // 70000 does not fit the 16 bits of a SHORT. An entry's value field has four bytes in any
        // case, so changing its type to LONG needs no extra room.
        QTest::newRow("a side past a SHORT: stored as a LONG")
            << test::cameraExif(false, 6, 10, 20) << 70000 << 5 << true << true;
        // The block has no width or height entries, and the test expects none to be added.
        QTest::newRow("no Exif directory: the orientation alone")
            << orientationTiff(6, true) << 3 << 4 << true << false;
        QByteArray astray = test::cameraExif(false, 6, 10, 20);
        // Overwrites the offset of the Exif directory. With the first directory at 8, byte 42 is
        // the value field of its third entry: 8 + 2 + 2 * 12 + 8.
        test::put32(astray, 42, 0xFFFF0000u, false);
        QTest::newRow("Exif directory past the block: dropped") << astray << 3 << 4 << false << false;
        QTest::newRow("first directory cut off: dropped")
            << test::cameraExif(false, 6, 10, 20).left(30) << 3 << 4 << false << false;
        QTest::newRow("no TIFF header: dropped") << QByteArray("JFIF not EXIF at all") << 3 << 4 << false << false;
    }

    void exifForOutput()
    {
        QFETCH(QByteArray, block);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, kept);
        QFETCH(bool, hasDimensions);
        const QByteArray out = imagefiles::exifForOutput(
            {reinterpret_cast<const uchar *>(block.constData()), std::size_t(block.size())}, width, height);
        QCOMPARE(!out.isEmpty(), kept);
        if (!kept)
            return;
        // The size must not change: the entries are amended in place, so offsets elsewhere in the
        // block stay valid.
        QCOMPARE(out.size(), block.size());
        QCOMPARE(test::exifValue(out, 0x0112), std::optional<quint32>(1));
        // A block without these entries must give nothing here, rather than a side that has been
        // made up.
        QCOMPARE(test::exifValue(out, 0xA002), hasDimensions ? std::optional<quint32>(width) : std::nullopt);
        QCOMPARE(test::exifValue(out, 0xA003), hasDimensions ? std::optional<quint32>(height) : std::nullopt);
    }

    // Metadata too large for its cap or for the format, or malformed, is dropped alone; the picture
    // is written all the same.
    void unfitMetadataIsDropped_data()
    {
        using imagefiles::Metadata;
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<Metadata>("given");
        QTest::addColumn<Metadata>("kept");
        const Metadata camera = test::cameraMetadata(8, 6);
        QByteArray noSignature = camera.icc;
        // Bytes 36 to 39 of an ICC header hold the profile file signature. The length stays right,
        // so the signature is the one thing wrong.
        noSignature.replace(36, 4, "xxxx");
        QByteArray overstated = camera.icc;
        // A profile starts with its own length as a big-endian number. One more than the bytes
        // there are is the smallest overstatement, so a loose comparison would let it through.
        test::put32(overstated, 0, quint32(camera.icc.size() + 1), true);
        const QByteArray largeXmp(int(imagefiles::MaxXmpBytes) + 1, 'x');
        QTest::newRow("ICC profile without its signature")
            << QByteArray("webp") << Metadata{camera.exif, noSignature, camera.xmp}
            << Metadata{camera.exif, {}, camera.xmp};
        QTest::newRow("ICC profile shorter than its header says")
            << QByteArray("jpeg") << Metadata{{}, overstated, camera.xmp} << Metadata{{}, {}, camera.xmp};
        QTest::newRow("EXIF that is no TIFF structure")
            << QByteArray("jpeg") << Metadata{"nonsense", camera.icc, {}} << Metadata{{}, camera.icc, {}};
        QTest::newRow("XMP over its cap") << QByteArray("webp") << Metadata{{}, {}, largeXmp} << Metadata{};
        // A segment holds 65533 bytes, and the XMP signature takes 29 of them, which leaves 65504.
        // 70000 does not fit, while the EXIF block beside it must still be written.
        QTest::newRow("XMP past what a JPEG marker holds")
            << QByteArray("jpeg") << Metadata{camera.exif, {}, QByteArray(70000, 'x')} << Metadata{camera.exif, {}, {}};
    }

    void unfitMetadataIsDropped()
    {
        QFETCH(QByteArray, format);
        QFETCH(imagefiles::Metadata, given);
        QFETCH(imagefiles::Metadata, kept);
        const QByteArray file = encoded(photoLike(8, 6, 3), writing(format, given));
        QVERIFY(!file.isEmpty());
        const ReadResult back = read(file, withMetadata());
        QVERIFY2(back, qPrintable(back.cause.text()));
        // EXIF is compared by presence alone, because the writer changes the orientation and the
        // sides in it. ICC and XMP must come back byte for byte.
        QCOMPARE(back.metadata.exif.isEmpty(), kept.exif.isEmpty());
        QVERIFY(back.metadata.icc == kept.icc);
        QCOMPARE(back.metadata.xmp, kept.xmp);
    }

    // 4:4:4 at quality 90 and above, 4:2:0 below, as libvips; --subsample on and off override it.
    void jpegChromaFollowsQuality_data()
    {
        using imagefiles::ChromaSubsampling;
        QTest::addColumn<int>("quality");
        QTest::addColumn<ChromaSubsampling>("subsampling");
        QTest::addColumn<QSize>("luma");
        // The luma's factors against a chroma of 1 x 1: 2 x 2 means that the chroma is halved both
        // ways, 1 x 1 that nothing is halved.
        const QSize halved(2, 2), full(1, 1);
        // A quality of -1 stands for none given; the row expects the default to fall on the 4:2:0
        // side of 90.
        QTest::newRow("default quality: 4:2:0") << -1 << ChromaSubsampling::Auto << halved;
        QTest::newRow("89: 4:2:0") << 89 << ChromaSubsampling::Auto << halved;
        QTest::newRow("90: 4:4:4") << 90 << ChromaSubsampling::Auto << full;
        QTest::newRow("100: 4:4:4") << 100 << ChromaSubsampling::Auto << full;
        QTest::newRow("95, on: 4:2:0") << 95 << ChromaSubsampling::Always << halved;
        QTest::newRow("50, off: 4:4:4") << 50 << ChromaSubsampling::Never << full;
    }

    void jpegChromaFollowsQuality()
    {
        QFETCH(int, quality);
        QFETCH(imagefiles::ChromaSubsampling, subsampling);
        QFETCH(QSize, luma);
        imagefiles::WriteOptions options = writing("jpeg");
        options.quality = quality;
        options.subsampling = subsampling;
        const QImage photo = photoLike(35, 21, 4);
        const QByteArray file = encoded(photo, options);
        QCOMPARE(lumaSampling(file), luma);
        const ReadResult back = read(file);
        QVERIFY2(back, qPrintable(back.cause.text()));
        // A rough check that the picture is the right one. The tolerance is wide because the noise
        // of up to 31 levels may be blurred, most of all with halved chroma.
        QVERIFY(near(back.image.pixel(17, 10), photo.pixel(17, 10), 40));
    }

    void jpegRefusals_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Cause>("cause");
        const QImage photo = photoLike(67, 45, 2);
        const QByteArray baseline = qtJpeg(photo);
        const QByteArray progressive = qtJpeg(photo, true);
        // One restart interval for each row of blocks, so a decoder can pick up again after
        // damage; the cut files must be refused even so.
        const QByteArray restarts = libjpegEncoded(photo, [](jpeg_compress_struct &info) { info.restart_in_rows = 1; });
        const Cause truncated = causes::truncated();
        const Cause unsupported = causes::unsupportedVariant();
        QTest::newRow("cut in the tables") << baseline.left(frameHeader(baseline) - 20) << truncated;
        // Twelve bytes from the marker's FF take in the size and the component count and end
        // inside the first component's three bytes.
        QTest::newRow("cut after the frame header") << baseline.left(frameHeader(baseline) + 12) << truncated;
        QTest::newRow("cut a quarter into the data") << baseline.left(baseline.size() * 1 / 4) << truncated;
        QTest::newRow("cut half way") << baseline.left(baseline.size() / 2) << truncated;
        QTest::newRow("cut in the last rows") << baseline.left(baseline.size() - 40) << truncated;
        // All the picture data is there and only FF D9 is gone; the file still counts as
        // truncated.
        QTest::newRow("end marker missing") << baseline.left(baseline.size() - 2) << truncated;
        QTest::newRow("progressive, cut half way") << progressive.left(progressive.size() / 2) << truncated;
        const qsizetype firstScan = progressive.indexOf(QByteArray("\xFF\xDA", 2));
        // The header's end is the marker's two bytes plus the length stored behind them, so the
        // cut falls exactly where the first coded byte would be.
        QTest::newRow("progressive, cut after its first scan's header")
            << progressive.left(firstScan + 2 + qFromBigEndian<quint16>(progressive.constData() + firstScan + 2))
            << truncated;
        // The cut falls on a marker, so each remaining scan is complete and a decoder could make a
        // coarser picture of them. Only the absence of the end marker gives the loss away.
        QTest::newRow("progressive, cut before the last scan")
            << progressive.left(progressive.lastIndexOf(QByteArray("\xFF\xDA", 2))) << truncated;
        QTest::newRow("restart markers, cut half way") << restarts.left(restarts.size() / 2) << truncated;
        // Cut short, with another picture after: the first picture's data ends before its end marker.
        const QByteArray after = qtJpeg(photoLike(20, 10, 5));
        // The second picture brings an end marker of its own, so finding one at the end of the
        // file is no proof that the first picture is whole.
        QTest::newRow("cut half way, a picture after") << baseline.left(baseline.size() / 2) + after << truncated;
        QTest::newRow("progressive, cut before the last scan, a picture after")
            << progressive.left(progressive.lastIndexOf(QByteArray("\xFF\xDA", 2))) + after << truncated;
        QTest::newRow("restart markers, cut half way, a picture after")
            << restarts.left(restarts.size() / 2) + after << truncated;
        // One over the limit of 1000; jpegScanLimitLetsTheLimitThrough covers the limit itself.
        QTest::newRow("1001 scans") << jpegWithScans(1001) << causes::tooManyScans(1000);
        QTest::newRow("20000 x 20000") << withFrameSize(baseline, 20000, 20000)
                                       << causes::tooLarge(20000, 20000, 16384);
        QByteArray twelveBit = baseline;
        // Byte +4 from the marker is the sample precision; the rest of the file stays an ordinary
        // 8-bit one.
        twelveBit[frameHeader(baseline) + 4] = 12;
        QTest::newRow("12-bit samples") << twelveBit << unsupported;
        QByteArray lossless = baseline;
        // C3 in place of the baseline frame's marker announces the lossless process.
        lossless[frameHeader(baseline) + 1] = char(0xC3);
        QTest::newRow("lossless process") << lossless << unsupported;
    }

    void jpegRefusals()
    {
        QFETCH(QByteArray, file);
        QFETCH(Cause, cause);
        const ReadResult result = read(file);
        QVERIFY(!result);
        // Compares the kind of refusal and not the details in its text.
        QCOMPARE(result.cause.id(), cause.id());
        // The band reader, under the same limits, refuses alike, or leaves the file to this reader.
        imagefiles::RowSourceOpen byRows = imagefiles::openRowSource(
            {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, imagefiles::WindowLimits);
        Cause banded = byRows.cause;
        // A cut in the coded data may show only while rows are read. The source then opens, the
        // read has to fail, and the reason comes from the source instead of from the opening.
        if (byRows.source) {
            QImage rows(byRows.source->width(), byRows.source->height(), QImage::Format_RGB32);
            QVERIFY(!byRows.source->read(rows.bits(), rows.bytesPerLine(), rows.height()));
            banded = byRows.source->cause();
        }
        // Neither a source nor a cause means that the band reader left the file to the whole
        // reader, so there is nothing to compare.
        if (byRows.source || !banded.isEmpty())
            QCOMPARE(banded.id(), cause.id());
    }

    void jpegScanLimitLetsTheLimitThrough()
    {
        // Exactly at the limit, which must still be allowed, and with the same pixels as Qt's,
        // since the added scans change nothing.
        const QByteArray file = jpegWithScans(1000);
        QCOMPARE(countScans(file), 1000);
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        COMPARE_IMAGES(result.image, qtDecoded(file));
        COMPARE_IMAGES(bandRead(file), result.image);
    }

    // A header may claim a picture the caller allows but the rest of the file cannot hold: refused
    // before the picture is allocated (65500 x 65500 would be 16 GiB).
    void jpegSizeTheFileCannotHoldIsRefused()
    {
        // The largest side, the largest area and one thread. The area is computed in 64 bits, as
        // 65535 squared does not fit an int.
        const ReadOptions generous{{65535, qint64(65535) * 65535}, 1};
        const QByteArray small = qtJpeg(photoLike(67, 45, 3));
        ReadResult result = read(withFrameSize(small, 65500, 65500), generous);
        QVERIFY(!result);
        QCOMPARE(result.cause.id(), Cause::Truncated);
        // The same claim in a progressive file, whose data is laid out in several scans.
        result = read(withFrameSize(qtJpeg(photoLike(67, 45, 3), true), 65500, 65500), generous);
        QVERIFY(!result);
        QCOMPARE(result.cause.id(), Cause::Truncated);
        // Limits below an honest file's size: 67 is over 64, so this refusal is for size and must
        // name 67, 45 and 64.
        const ReadOptions tight{{64, 64 * 64}, 1};
        result = read(small, tight);
        QVERIFY(!result);
        QCOMPARE(result.cause, causes::tooLarge(67, 45, 64));
    }

    void webpLosslessIsExact_data()
    {
        QTest::addColumn<QImage>("source");
        QTest::addColumn<int>("format");
        QTest::newRow("opaque") << test::noisyImage(41, 29, 4) << int(QImage::Format_RGB32);
        QTest::newRow("every alpha value") << test::noisyImage(41, 29, 5, -1) << int(QImage::Format_ARGB32);
        // Transparency is judged by the pixels: a source with an alpha channel that is 255
        // throughout is expected back as opaque RGB32.
        QTest::newRow("alpha channel, all opaque")
            << withAlpha(test::noisyImage(9, 7, 6), 255) << int(QImage::Format_RGB32);
    }

    void webpLosslessIsExact()
    {
        QFETCH(QImage, source);
        QFETCH(int, format);
        const ReadResult result = read(webpEncoded(source, true));
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(int(result.image.format()), format);
        // The format was checked just before, so the conversion here only brings the source to it
        // and hides no difference.
        COMPARE_IMAGES(result.image, source.convertToFormat(QImage::Format(format)));
    }

    void webpLossyIsLibwebps_data()
    {
        QTest::addColumn<QImage>("source");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("format");
        QTest::newRow("opaque") << photoLike(67, 45, 7) << 1 << int(QImage::Format_RGB32);
        // A larger picture read with four threads; the result has to be the same as libwebp's
        // plain decode.
        QTest::newRow("opaque, threads") << photoLike(300, 200, 8) << 4 << int(QImage::Format_RGB32);
        QTest::newRow("opaque, bytes after the RIFF chunk") << photoLike(67, 45, 11) << -1 << int(QImage::Format_RGB32);
        QTest::newRow("alpha") << withAlpha(photoLike(67, 45, 9), -1) << 1 << int(QImage::Format_ARGB32);
        QTest::newRow("alpha, threads") << withAlpha(photoLike(300, 200, 10), -1) << 4 << int(QImage::Format_ARGB32);
    }

    void webpLossyIsLibwebps()
    {
        QFETCH(QImage, source);
        QFETCH(int, threads);
        QFETCH(int, format);
        // threads < 0: one thread, and bytes after the end that look like a chunk claiming more.
        const QByteArray file = webpEncoded(source, false);
        // Twelve bytes: the name ICCP, a little-endian length of 0x00FFFFFF, about 16 million, and
        // four bytes of content. A reader that went on past the RIFF chunk would find a profile
        // reaching far outside the file.
        const QByteArray trailer = threads < 0 ? QByteArray("ICCP\xFF\xFF\xFF\x00junk", 12) : QByteArray();
        const ReadResult result = read(file + trailer, {imagefiles::WindowLimits, std::max(threads, 1)});
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(int(result.image.format()), format);
        // The reference decodes the file without the trailer, so the extra bytes must leave the
        // pixels as they are.
        COMPARE_IMAGES(result.image, dwebpDecoded(file).convertToFormat(QImage::Format(format)));
    }

    // The first frame alone, on a transparent canvas whatever background the file suggests, as
    // libwebp's animation decoder gives it.
    // The band reader gives the whole reader's pixels for still pictures, lossy ones converted from
    // libwebp's planes here: sizes odd and even both ways (the chroma edges), alpha, lossless, a file
    // longer than one read, and many random lossy pictures.
    void webpBandReaderIsTheWholeReaders_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("band");
        const auto lossy = [](const QImage &image) { return webpEncoded(image, false); };
        // At 1 x 1 and 2 x 2 the chroma planes have a single sample, so every pixel is an edge
        // case of the upsampling.
        QTest::newRow("lossy 1 x 1") << lossy(photoLike(1, 1, 1)) << 1;
        QTest::newRow("lossy 2 x 2") << lossy(photoLike(2, 2, 2)) << 1;
        QTest::newRow("lossy 67 x 45, bands of 4") << lossy(photoLike(67, 45, 3)) << 4;
        QTest::newRow("lossy 66 x 44, bands of 7") << lossy(photoLike(66, 44, 4)) << 7;
        QTest::newRow("lossy 1 x 40, row by row") << lossy(photoLike(1, 40, 5)) << 1;
        QTest::newRow("lossy with alpha, bands of 3") << lossy(test::noisyImage(41, 29, 6, -1)) << 3;
        QTest::newRow("lossless, bands of 5") << webpEncoded(test::noisyImage(41, 29, 7), true) << 5;
        QTest::newRow("lossless with alpha, row by row") << webpEncoded(test::noisyImage(41, 29, 8, -1), true) << 1;
        QTest::newRow("lossy 1500 x 1000, bands of 64") << lossy(test::noisyImage(1500, 1000, 9)) << 64;
        QTest::newRow("lossless 700 x 500, bands of 33") << webpEncoded(test::noisyImage(700, 500, 10), true) << 33;
        // RIFF and VP8 chunk sizes that stop short of the bitstream's end: libwebp reads its last
        // partition on to the end of the file.
        QByteArray shortChunks = lossy(photoLike(37, 21, 11));
        // The RIFF size sits at byte 4 and normally is the file's size less 8; the chunk size at
        // byte 16 is the file's size less the 20 bytes ahead of the bitstream. Both are made 40
        // too small while the data stays complete.
        qToLittleEndian(quint32(shortChunks.size() - 8 - 40), shortChunks.data() + 4);
        qToLittleEndian(quint32(shortChunks.size() - 20 - 40), shortChunks.data() + 16);
        QTest::newRow("lossy, chunks ending before the bitstream") << shortChunks << 7;
        // A damaged 1 x 3 bitstream (found by fuzz_webp) that libwebp's incremental decoder gives up
        // on and its one-call decoder reads, as the whole reader does.
        QTest::newRow("lossy, given up on by the incremental decoder") << QByteArray::fromHex(
            "5249464632010000574542505650382026010000b009009d012a01000300098020f3fc0f9b88e87f6a01f32138523b21"
            "fb969696966f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f"
            "6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f"
            "6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f96969696969608929ade83c0c2e3f3ff3bd2ab77024c89b330fd30a8b8421e"
            "bb68427dd4102ab57b9d012a01000300098020f3fc0f9b88e87f6a01f32138523b21fb9bc4ff13fd81292bd0fef36d08"
            "929ade7ac0c2e3f3ff3bd2ab77024c89b330fd30a8b8421ebb68427dd4102ab57b01f0610000e72d413d7c8eea4d4d00"
            "2a3ff1f000009776b61ef9442b2f3a275e1a5f0aee2de73039200c30fd30a8b8421ebb98c16dd4102ab5020000000000"
            "e72d413d7c8eea2ca401f0610000e72d010a7c8eea2ca456ec3ff1f000009776b61ef9442b2f3a275e1a5f0aee2de730"
            "39200c30fd30a8b8421ebb98c16dd4102ab57b01f0610000e72d413d7c8eea2ca456ec3ff1f00000")
                                                                       << 1;
        // A fixed start value gives the same 60 pictures on every run, so a failing row can be
        // repeated by its name.
        quint32 state = 12345;
        const auto next = [&state](int below) {
            state = state * 1664525u + 1013904223u;
            // Drops the low eight bits, which repeat with a short period in such a generator. The
            // result lies between 0 and below - 1.
            return int((state >> 8) % quint32(below));
        };
        for (int i = 0; i < 60; ++i) {
            const int width = 1 + next(150), height = 1 + next(150);
            // Odd numbers give smooth pictures, even ones noise. Of the even ones, those divisible
            // by 3 (0, 6, 12 and so on) pass -1 and have varying alpha; the others are opaque.
            const QImage picture = i % 2 ? photoLike(width, height, quint32(i))
                                         : test::noisyImage(width, height, quint32(i), i % 3 ? 255 : -1);
            QTest::addRow("random lossy %d, %d x %d", i, width, height) << lossy(picture) << 1 + next(20);
        }
    }

    void webpBandReaderIsTheWholeReaders()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, band);
        const ReadResult whole = read(file);
        QVERIFY2(whole, qPrintable(whole.cause.text()));
        imagefiles::RowSourceOpen opened = imagefiles::openRowSource(
            {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())}, imagefiles::StreamLimits);
        QVERIFY2(opened.source, qPrintable(opened.cause.text()));
        imagefiles::RowSource &source = *opened.source;
        QImage banded(
            source.width(), source.height(), source.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        for (int top = 0; top < banded.height(); top += band)
            QVERIFY2(source.read(banded.scanLine(top), banded.bytesPerLine(), std::min(band, banded.height() - top)),
                qPrintable(source.cause().text()));
        // Brought to one format, an opaque RGB32 picture counts as alpha 255 throughout, so the
        // comparison covers alpha whichever format each reader chose.
        COMPARE_IMAGES(
            banded.convertToFormat(QImage::Format_ARGB32), whole.image.convertToFormat(QImage::Format_ARGB32));
    }

    // Animations and files with an EXIF chunk (which may turn the picture), an ICC profile or XMP
    // are the whole reader's.
    void webpBandReaderLeavesAnimationAndMetadata()
    {
        const QByteArray still = webpEncoded(photoLike(20, 10, 1), false);
        // Orientation 1 would turn nothing, and the 200 bytes are no real profile: the presence of
        // the chunk is enough for the file to be passed on.
        for (const QByteArray &file :
            {webpAnimation({20, 10}, {{photoLike(20, 10, 2), {0, 0}}, {photoLike(10, 5, 3), {4, 2}}}),
                withWebpExif(still, orientationTiff(1, false)), withWebpExif(still, QByteArray(200, 'i'), "ICCP"),
                withWebpExif(still, QByteArray("<x:xmpmeta/>"), "XMP ")}) {
            const imagefiles::RowSourceOpen opened = imagefiles::openRowSource(
                {reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())},
                imagefiles::StreamLimits);
            QVERIFY(!opened.source);
            // No source together with no cause means "not for this reader", which differs from a
            // refusal: the caller can go on to the whole reader.
            QCOMPARE(opened.cause.id(), Cause::None);
        }
    }

    void webpAnimationGivesItsFirstFrame_data()
    {
        QTest::addColumn<QSize>("canvas");
        QTest::addColumn<QImage>("first");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<int>("format");
        // The frame is opaque but smaller than the canvas, so the rest stays transparent and the
        // result needs an alpha channel.
        QTest::newRow("frame inside the canvas")
            << QSize(24, 16) << test::noisyImage(10, 8, 11) << QPoint(4, 2) << int(QImage::Format_ARGB32);
        // 14 + 10 = 24 and 8 + 8 = 16, so this frame touches the canvas's right and bottom edges.
        QTest::newRow("frame with alpha")
            << QSize(24, 16) << test::noisyImage(10, 8, 12, -1) << QPoint(14, 8) << int(QImage::Format_ARGB32);
        QTest::newRow("opaque frame over the whole canvas")
            << QSize(24, 16) << test::noisyImage(24, 16, 13) << QPoint(0, 0) << int(QImage::Format_RGB32);
    }

    void webpAnimationGivesItsFirstFrame()
    {
        QFETCH(QSize, canvas);
        QFETCH(QImage, first);
        QFETCH(QPoint, at);
        QFETCH(int, format);
        // The second frame covers the whole canvas with other noise, so a reader that went one
        // frame too far would change every part of the result.
        const QByteArray file = webpAnimation(canvas, {{first, at}, {test::noisyImage(24, 16, 14), QPoint(0, 0)}});
        QVERIFY(!file.isEmpty());
        const ReadResult result = read(file);
        QVERIFY2(result, qPrintable(result.cause.text()));
        QCOMPARE(int(result.image.format()), format);
        // The expectation is built by hand, apart from any decoder: transparent everywhere, with
        // the frame's pixels copied to its place. libwebp's decoder then confirms it below.
        QImage expected(canvas, QImage::Format_ARGB32);
        expected.fill(Qt::transparent);
        for (int y = 0; y < first.height(); ++y)
            for (int x = 0; x < first.width(); ++x)
                expected.setPixel(at.x() + x, at.y() + y, first.convertToFormat(QImage::Format_ARGB32).pixel(x, y));
        COMPARE_IMAGES(result.image, expected.convertToFormat(QImage::Format(format)));
        COMPARE_IMAGES(result.image, animDecoderFirstFrame(file).convertToFormat(QImage::Format(format)));
    }

    void webpRefusals_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<ReadOptions>("options");
        QTest::addColumn<Cause>("cause");
        const QByteArray lossy = webpEncoded(photoLike(67, 45, 15), false);
        const QByteArray lossless = webpEncoded(test::noisyImage(41, 29, 16), true);
        const QByteArray alpha = webpEncoded(withAlpha(photoLike(67, 45, 17), -1), false);
        const QByteArray animation
            = webpAnimation(QSize(24, 16), {{test::noisyImage(24, 16, 18), {}}, {test::noisyImage(24, 16, 19), {}}});
        const Cause truncated = causes::truncated();
        const ReadOptions window;
        // Twenty bytes are the RIFF header and the first chunk's header, with nothing of the
        // bitstream.
        QTest::newRow("lossy, cut in the header") << lossy.left(20) << window << truncated;
        QTest::newRow("lossy, cut half way") << lossy.left(lossy.size() / 2) << window << truncated;
        QTest::newRow("lossy, cut in the last bytes") << lossy.left(lossy.size() - 3) << window << truncated;
        QTest::newRow("lossless, cut half way") << lossless.left(lossless.size() / 2) << window << truncated;
        QTest::newRow("alpha, cut half way") << alpha.left(alpha.size() / 2) << window << truncated;
        // The two frames are alike in size, so a quarter of the file ends within the first one.
        QTest::newRow("animation, cut in the first frame")
            << animation.left(animation.size() / 4) << window << truncated;
        // The first frame is complete here and would be the one returned, yet a file that is cut
        // short is refused.
        QTest::newRow("animation, cut in the last frame")
            << animation.left(animation.size() - 10) << window << truncated;
        QByteArray mended = lossy.left(lossy.size() / 2); // cut, with the RIFF size made to fit the cut
        // With the outer size corrected, comparing it with the file's length finds nothing wrong;
        // the loss shows in the chunk inside, which still states its full length.
        qToLittleEndian<quint32>(quint32(mended.size() - 8), mended.data() + 4);
        QTest::newRow("lossy, cut, RIFF size mended") << mended << window << truncated;
        const ReadOptions tight{{40, 40 * 40}, 1};
        QTest::newRow("lossy over the limits") << lossy << tight << causes::tooLarge(67, 45, 40);
        // The frame's 8 x 8 would pass the limit of 40. The canvas of 48 does not, and that is the
        // size the result would have.
        QTest::newRow("animation canvas over the limits") << webpAnimation(QSize(48, 16),
            {{test::noisyImage(8, 8, 20), {}}}) << tight << causes::tooLarge(48, 16, 40);
    }

    void webpRefusals()
    {
        QFETCH(QByteArray, file);
        QFETCH(ReadOptions, options);
        QFETCH(Cause, cause);
        const ReadResult result = read(file, options);
        QVERIFY(!result);
        // Only the kind of refusal is compared here, not the sizes it names.
        QCOMPARE(result.cause.id(), cause.id());
    }
};

// QImage and its readers need no window system, so the tests run with a core application and work
// without a display. The include below is required because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestJpegWebp)
#include "tst_jpeg_webp.moc"
