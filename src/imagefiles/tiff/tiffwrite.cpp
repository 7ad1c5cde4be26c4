/*
 * Builds an uncompressed TIFF wholly in memory and hands it to the sink in one write. The picture
 * is brought to 32-bit pixels, and its EXIF block is parsed before libtiff is opened, because that
 * block decides the byte order. libtiff then sets the tags and writes the rows through callbacks
 * that share one MemoryFile. Once it has closed, the Exif directory is appended to the finished
 * bytes, so the sink receives nothing unless every earlier step succeeded.
 */
#include "imagefiles/tiff/tiffwrite.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/tiff/tiffclient.h"
#include "imagefiles/tiff/tiffmetadata.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace picunite::imagefiles {

namespace {

// The file built in memory: libtiff seeks back to finish its header and directory.
struct MemoryFile
{
    std::vector<uchar> bytes;
    // May lie past the end of the bytes after a seek: a read there gives 0, a write fills the gap
    // with zeros.
    quint64 at = 0;
};

tsize_t readBack(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *file = static_cast<MemoryFile *>(handle);
    if (count < 0 || file->at >= file->bytes.size())
        return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t(count), file->bytes.size() - file->at);
    std::memcpy(into, file->bytes.data() + file->at, n);
    file->at += n;
    return tsize_t(n);
}

// Returns -1 when memory runs out, since an exception must not pass through libtiff's C code.
tsize_t writeAt(thandle_t handle, tdata_t data, tsize_t count)
{
    auto *file = static_cast<MemoryFile *>(handle);
    if (count < 0)
        return -1;
    try {
        // Grows only when the write passes the end: with 10 bytes held, 4 bytes at 8 make 12,
        // while 4 bytes at 2 overwrite in place.
        if (file->at + quint64(count) > file->bytes.size())
            file->bytes.resize(std::size_t(file->at + quint64(count)));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    std::memcpy(file->bytes.data() + file->at, data, std::size_t(count));
    file->at += quint64(count);
    return count;
}

toff_t seekTo(thandle_t handle, toff_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(handle);
    // SEEK_SET takes the base 0. A negative offset arrives as a huge unsigned value and wraps to
    // the right place: 100 plus the offset for -4 gives 96.
    const quint64 base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
    file->at = base + quint64(offset);
    return toff_t(file->at);
}

toff_t sizeOf(thandle_t handle)
{
    return toff_t(static_cast<MemoryFile *>(handle)->bytes.size());
}

// In the EXIF block's byte order where there is one, so that its values are copied as they are.
TIFF *openForWriting(MemoryFile &file, const tiff::TiffExif &exif)
{
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff::dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff::dropMessage, nullptr);
    // libtiff keeps the address of `file` as its handle, so `file` must stay in place until
    // TIFFClose.
    TIFF *tiff = TIFFClientOpenExt("output",
        exif.isEmpty()    ? "w"
            : exif.little ? "wl"
                          : "wb",
        &file, readBack, writeAt, seekTo, tiff::closeNothing, sizeOf, tiff::mapNothing, tiff::unmapNothing, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

void setFields(TIFF *tiff, const QImage &image, bool alpha, const Metadata &metadata, const tiff::TiffExif &exif)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, alpha ? 4 : 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (alpha) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Must follow the width, sample and layout tags, from which libtiff works out the size of a
    // row and so the rows in a strip.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    // Metres to centimetres: 11811 dots per metre become 118.11. Without a positive value on both
    // axes no resolution is written.
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(image.dotsPerMeterX() / 100.0));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(image.dotsPerMeterY() / 100.0));
    }
    if (!metadata.icc.isEmpty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(metadata.icc.size()), metadata.icc.constData());
    if (!metadata.xmp.isEmpty())
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, uint32_t(metadata.xmp.size()), metadata.xmp.constData());
    for (const auto &[tag, text] : exif.texts)
        TIFFSetField(tiff, tag, text.constData());
    // Its offset is known once the file is written: appendExifDirectory sets it.
    if (!exif.entries.empty())
        TIFFSetField(tiff, TIFFTAG_EXIFIFD, uint64_t(0));
}

bool writeRows(TIFF *tiff, const QImage &image, bool alpha)
{
    const int channels = alpha ? 4 : 3;
    std::vector<uchar> row(std::size_t(image.width()) * std::size_t(channels));
    for (int y = 0; y < image.height(); ++y) {
        const auto *in = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        uchar *out = row.data();
        for (int x = 0; x < image.width(); ++x, out += channels) {
            // Shifts work on the pixel's value, whatever the machine's byte order: 0x80FF4020
            // gives FF 40 20, then 80 as alpha.
            out[0] = uchar(in[x] >> 16);
            out[1] = uchar(in[x] >> 8);
            out[2] = uchar(in[x]);
            if (alpha)
                out[3] = uchar(in[x] >> 24);
        }
        if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0)
            return false;
    }
    return true;
}

} // namespace

WriteResult writeTiff(const QImage &source, Sink &sink, const WriteOptions &options)
{
    if (source.isNull())
        return {causes::writeFailed()};
    const bool alpha = source.hasAlphaChannel();
    // ARGB32 is not premultiplied, which matches the unassociated alpha that setFields declares.
    const QImage image = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {causes::outOfMemory()};
    const Metadata metadata = metadataForOutput(options.metadata, image.width(), image.height());
    const tiff::TiffExif exif = tiff::tiffExif(metadata.exif);
    MemoryFile file;
    TIFF *tiff = openForWriting(file, exif);
    if (!tiff)
        return {causes::writeFailed()};
    setFields(tiff, image, alpha, metadata, exif);
    bool ok = false;
    try {
        // Flushed here because TIFFClose returns no result, so a failure to write the directory
        // would go unnoticed.
        ok = writeRows(tiff, image, alpha) && TIFFFlush(tiff);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    // Reached after a failure too, so the handle is freed; it must precede the append, as libtiff
    // may still write to the file while closing.
    TIFFClose(tiff);
    try {
        // Without entries setFields wrote no placeholder tag, so there is nothing to point at a
        // directory.
        ok = ok && (exif.entries.empty() || tiff::appendExifDirectory(file.bytes, exif));
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok)
        return {causes::writeFailed()};
    return sink.write(file.bytes.data(), file.bytes.size()) ? WriteResult{} : WriteResult{causes::writeFailed()};
}

} // namespace picunite::imagefiles
