// libFuzzer target, differential: the TIFF band reader against the TIFF whole-picture reader on the
// same bytes. Both give the same pixels, or both refuse with the same cause; a file the band reader
// leaves to the whole-picture reader (a turned picture) is still read whole, for its own faults.
// The first byte picks the band height, so band edges fall everywhere. Where our rules are libtiff's
// (opaque pictures, upright, of the kinds its RGBA interface converts as we do), a picture that both
// we and libtiff's RGBA interface read has the same pixels in both. The file, being a TIFF
// structure, is also taken as a background's EXIF block and written into a TIFF output: libtiff
// reads that output, upright, and the Exif directory it points to.

#include "imagefiles/imagefile.h"
#include "imagefiles/rows/rowsource.h"
#include "metadata_check.h"

#include <tiffio.h>

#include <QCoreApplication>
#include <QImage>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Memory
{
    const uint8_t *data;
    toff_t size;
    toff_t at = 0;
};

tsize_t readMemory(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *m = static_cast<Memory *>(handle);
    if (count < 0 || m->at >= m->size)
        return 0;
    const toff_t n = std::min<toff_t>(toff_t(count), m->size - m->at);
    std::memcpy(into, m->data + m->at, n);
    m->at += n;
    return tsize_t(n);
}
tsize_t writeNothing(thandle_t, tdata_t, tsize_t)
{
    return -1;
}
toff_t seekMemory(thandle_t handle, toff_t offset, int whence)
{
    auto *m = static_cast<Memory *>(handle);
    m->at = (whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0) + offset;
    return m->at;
}
int closeNothing(thandle_t)
{
    return 0;
}
toff_t sizeOf(thandle_t handle)
{
    return static_cast<Memory *>(handle)->size;
}
int mapNothing(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}
void unmapNothing(thandle_t, tdata_t, toff_t) { }

// Whether libtiff's RGBA interface converts this file by our rules: no extra samples, unsigned
// integers, upright, and grey of 1 to 8 bits, RGB of 8 or 16, a palette, 8-bit CMYK, CIELab or
// YCbCr (whose conversion we take from libtiff), or the LogLuv kinds it converts for us.
bool sameRules(TIFF *tiff)
{
    quint16 photometric = 0, bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, orientation = 1, extras = 0;
    quint16 compression = COMPRESSION_NONE;
    quint16 *kinds = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    // libtiff's whole-strip and row-by-row decoding, which we use, disagree on two kinds of file
    // that break the format: it inflates a whole strip with libdeflate, which leaves zeros where a
    // strip holds more than its rows (zlib row by row gives the rows), and a PackBits run that
    // crosses the end of a row goes on into the next row of a whole strip but is cut at the row's end
    // row by row (TIFF 6.0 packs each row apart). Its ThunderScan decoder leaves the rest of a row
    // that a run ends as the buffer held it: 0 for us, whatever its allocation held for it. Its fax
    // decoders go on past a bad code word, differently within a strip and from row to row.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    switch (compression) {
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_THUNDERSCAN:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return false;
    default:
        break;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
    if (extras != 0 || orientation != 1
        || (format != SAMPLEFORMAT_UINT && photometric != PHOTOMETRIC_LOGLUV && photometric != PHOTOMETRIC_LOGL))
        return false;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        return samples == 1 && bits <= 8;
    case PHOTOMETRIC_RGB:
        return samples == 3 && (bits == 8 || bits == 16);
    case PHOTOMETRIC_PALETTE:
        return samples == 1;
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_YCBCR:
        return samples == (photometric == PHOTOMETRIC_SEPARATED ? 4 : 3) && bits == 8;
    case PHOTOMETRIC_LOGLUV:
    case PHOTOMETRIC_LOGL:
        return true;
    default:
        return false;
    }
}

// libtiff's own whole-picture RGBA reading, stopping at the first error; empty where it refuses.
std::vector<quint32> libtiffRgba(const uint8_t *data, size_t size, int width, int height)
{
    Memory memory{data, toff_t(size)};
    // A file libtiff complains of at all (a corrupt JPEG stream, say, which libjpeg decodes
    // differently strip by strip and row by row) is no reference.
    bool complained = false;
    auto complain = [](TIFF *, void *flag, const char *, const char *, va_list) {
        *static_cast<bool *>(flag) = true;
        return 1;
    };
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(256) << 20);
    TIFFOpenOptionsSetErrorHandlerExtR(options, complain, &complained);
    TIFFOpenOptionsSetWarningHandlerExtR(options, complain, &complained);
    TIFF *tiff = TIFFClientOpenExt("oracle", "rm", &memory, readMemory, writeNothing, seekMemory, closeNothing, sizeOf,
        mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    if (!tiff)
        return {};
    quint32 w = 0, h = 0;
    std::vector<quint32> raster;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) && int(w) == width
        && int(h) == height && sameRules(tiff)) {
        raster.resize(std::size_t(w) * h);
        if (!TIFFReadRGBAImageOriented(tiff, w, h, raster.data(), ORIENTATION_TOPLEFT, 1))
            raster.clear();
    }
    TIFFClose(tiff);
    if (complained)
        raster.clear();
    return raster;
}

} // namespace

void exifWrittenBack(picunite::imagefiles::Bytes file)
{
    using namespace picunite::imagefiles;
    WriteOptions write;
    write.format = "tiff";
    write.metadata.exif = QByteArray(
        reinterpret_cast<const char *>(file.data()), qsizetype(std::min<std::size_t>(file.size(), MaxExifBytes)));
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(0xff336699);
    QByteArray out;
    if (!encodeImage(picture, out, write))
        __builtin_trap();
    Memory memory{reinterpret_cast<const uint8_t *>(out.constData()), toff_t(out.size())};
    TIFF *tiff = TIFFClientOpen(
        "written", "rm", &memory, readMemory, writeNothing, seekMemory, closeNothing, sizeOf, mapNothing, unmapNothing);
    if (!tiff)
        __builtin_trap();
    uint16_t orientation = 0;
    uint64_t exifAt = 0;
    const bool upright = TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) && orientation == ORIENTATION_TOPLEFT;
    const bool exifRead = !TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifAt) || TIFFReadEXIFDirectory(tiff, exifAt);
    TIFFClose(tiff);
    if (!upright || !exifRead)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_tiff";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    static const auto libtiffQuiet = (TIFFSetErrorHandler(nullptr), TIFFSetWarningHandler(nullptr), true);
    (void)quiet;
    (void)libtiffQuiet;
    if (size < 5)
        return 0;
    using namespace picunite::imagefiles;
    const int band = 1 + data[0] % 37;
    const Bytes file(data + 1, size - 1);
    const bool tiff = std::memcmp(file.data(), "II", 2) == 0 || std::memcmp(file.data(), "MM", 2) == 0;
    if (!tiff)
        return 0;
    exifWrittenBack(file);
    // Small limits keep each run fast; both readers are held to the same ones.
    const SizeLimits limits{2048, 2048 * 512};
    ReadOptions options;
    options.limits = limits;
    options.metadata = true;
    const ReadResult whole = readImage(file, {}, options);
    fuzzsupport::checkMetadata(whole.metadata, whole.image.width(), whole.image.height());

    RowSourceOpen opened = openRowSource(file, limits);
    if (!opened.source && opened.cause.isEmpty())
        return 0;
    QImage banded;
    Cause bandCause = opened.cause;
    if (opened.source) {
        RowSource &source = *opened.source;
        if (!fitsLimits(source.width(), source.height(), limits))
            __builtin_trap();
        banded = QImage(source.width(), source.height(), QImage::Format_ARGB32);
        for (int top = 0; top < source.height(); top += band) {
            if (!source.read(banded.scanLine(top), banded.bytesPerLine(), std::min(band, source.height() - top))) {
                banded = QImage();
                bandCause = source.cause();
                break;
            }
        }
    }
    if (whole.image.isNull() != banded.isNull() || (banded.isNull() && whole.cause.id() != bandCause.id())) {
        std::fprintf(stderr, "whole: %s\nbands: %s\n", whole ? "read" : qPrintable(whole.cause.text()),
            !banded.isNull() ? "read" : qPrintable(bandCause.text()));
        __builtin_trap();
    }
    if (banded.isNull())
        return 0;
    const QImage expected = whole.image.convertToFormat(QImage::Format_ARGB32);
    if (expected.size() != banded.size() || (whole.image.hasAlphaChannel() && !opened.source->hasAlpha()))
        __builtin_trap();
    for (int y = 0; y < banded.height(); ++y)
        if (std::memcmp(expected.constScanLine(y), banded.constScanLine(y), std::size_t(banded.width()) * 4) != 0)
            __builtin_trap();

    const std::vector<quint32> oracle = libtiffRgba(file.data(), file.size(), expected.width(), expected.height());
    for (std::size_t i = 0; i < oracle.size(); ++i) {
        const quint32 v = oracle[i];
        const QRgb ours
            = expected.pixel(int(i % std::size_t(expected.width())), int(i / std::size_t(expected.width())));
        if (ours != qRgb(int(TIFFGetR(v)), int(TIFFGetG(v)), int(TIFFGetB(v)))) {
            std::fprintf(stderr, "pixel %zu: ours %08x, libtiff's %08x\n", i, ours, v);
            __builtin_trap();
        }
    }
    return 0;
}
