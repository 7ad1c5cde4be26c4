/*
 * Encodes a picture with libjpeg and hands the bytes to a Sink a block at a time. writeJpeg
 * prepares the pixels, metadata and buffer, encode drives libjpeg, and the destination callbacks
 * empty the buffer into the sink. A libjpeg error or a refused write jumps back to the setjmp in
 * encode, which returns false; writeJpeg then releases the compressor on either outcome. The sink
 * may by then hold the start of a file.
 */
#include "imagefiles/jpeg/jpegwrite.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/jpeg/jpegmetadata.h"

#include <cmath>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <vector>

#include <jpeglib.h>

namespace picunite::imagefiles {

namespace {

constexpr int DefaultQuality = 75; // libvips' and Qt's
constexpr std::size_t OutputBlock = 256 * 1024;

// Everything the encode touches lives here, outside the frame that calls setjmp (see jpeg.cpp).
struct Encoder
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    jpeg_destination_mgr destination;
    std::jmp_buf jump;
    Sink *sink;
    bool sinkFailed;
    // Sized before encode and not resized during it, as libjpeg keeps raw pointers into it.
    std::vector<JOCTET> buffer;
};

Encoder &encoderOf(j_compress_ptr info)
{
    return *static_cast<Encoder *>(info->client_data);
}

// libjpeg requires error_exit not to return: it would carry on with a broken state.
[[noreturn]] void onError(j_common_ptr common)
{
    std::longjmp(static_cast<Encoder *>(common->client_data)->jump, 1);
}

void silent(j_common_ptr) { }

// libjpeg calls this from jpeg_start_compress; emptyBuffer calls it again to start the buffer
// over.
void initDestination(j_compress_ptr info)
{
    Encoder &e = encoderOf(info);
    e.destination.next_output_byte = e.buffer.data();
    e.destination.free_in_buffer = e.buffer.size();
}

boolean emptyBuffer(j_compress_ptr info)
{
    Encoder &e = encoderOf(info);
    // The whole buffer is written whatever free_in_buffer says: libjpeg calls this when the buffer
    // is full, and its counters need not be up to date here.
    if (!e.sink->write(e.buffer.data(), e.buffer.size())) {
        e.sinkFailed = true;
        std::longjmp(e.jump, 1);
    }
    initDestination(info);
    return TRUE;
}

void termDestination(j_compress_ptr info)
{
    Encoder &e = encoderOf(info);
    // The last, partly filled block: with 262144 bytes of buffer and 262000 still free, 144 are
    // written. Reached through jpeg_finish_compress, so not after an error.
    const std::size_t used = e.buffer.size() - e.destination.free_in_buffer;
    if (used && !e.sink->write(e.buffer.data(), used)) {
        e.sinkFailed = true;
        std::longjmp(e.jump, 1);
    }
}

// No object with a destructor is made in this frame after setjmp.
bool encode(Encoder &e, const QImage &image, const WriteOptions &options, const Metadata &metadata)
{
    jpeg_compress_struct &info = e.info;
    // The error handler and client_data are set before jpeg_create_compress, which can itself fail
    // and keeps both.
    info.err = jpeg_std_error(&e.errors);
    e.errors.error_exit = onError;
    e.errors.output_message = silent;
    info.client_data = &e;
    if (setjmp(e.jump))
        return false;
    jpeg_create_compress(&info);
    e.destination.init_destination = initDestination;
    e.destination.empty_output_buffer = emptyBuffer;
    e.destination.term_destination = termDestination;
    info.dest = &e.destination;
    info.image_width = JDIMENSION(image.width());
    info.image_height = JDIMENSION(image.height());
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX; // RGB32's and ARGB32's byte order; the fourth byte is ignored
    // Needs in_color_space already set, and resets quality, sampling and density, so those come
    // after it.
    jpeg_set_defaults(&info);
    // A quality outside 1 to 100 becomes 75, and the subsampling choice below then sees that 75
    // too.
    const int quality = options.quality >= 1 && options.quality <= 100 ? options.quality : DefaultQuality;
    jpeg_set_quality(&info, quality, TRUE);
    // Luma at 1x1; 4:2:0 gives the luma 2x2 against the chroma's 1x1.
    const int factor = subsamplesChroma(quality, options.subsampling) ? 2 : 1;
    // Written even when it is 1, because jpeg_set_defaults has already given the luma 2x2.
    info.comp_info[0].h_samp_factor = factor;
    info.comp_info[0].v_samp_factor = factor;
    // Dots per metre to dots per inch: 3780 * 0.0254 = 96.012, stored as 96. An unset 0 stays 0
    // and fails the range test below.
    const long dpiX = std::lround(image.dotsPerMeterX() * 0.0254);
    const long dpiY = std::lround(image.dotsPerMeterY() * 0.0254);
    if (dpiX >= 1 && dpiY >= 1 && dpiX <= 0xFFFF && dpiY <= 0xFFFF) { // else JFIF's 1:1 aspect alone
        info.density_unit = 1; // dots per inch, as Qt's writer records them
        info.X_density = UINT16(dpiX);
        info.Y_density = UINT16(dpiY);
    }
    jpeg_start_compress(&info, TRUE);
    writeJpegMetadata(&info, metadata);
    const qsizetype stride = image.bytesPerLine();
    const uchar *bits = image.constBits();
    while (info.next_scanline < info.image_height) {
        // jpeg_write_scanlines advances next_scanline, which ends the loop. The cast only
        // satisfies libjpeg's signature; it does not write to the row.
        JSAMPROW row = const_cast<JSAMPROW>(bits + qsizetype(info.next_scanline) * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

} // namespace

bool subsamplesChroma(int quality, ChromaSubsampling subsampling)
{
    switch (subsampling) {
    case ChromaSubsampling::Always:
        return true;
    case ChromaSubsampling::Never:
        return false;
    case ChromaSubsampling::Auto:
        break;
    }
    // Auto halves the chroma at 89 and keeps it whole from 90.
    return quality < 90;
}

WriteResult writeJpeg(const QImage &source, Sink &sink, const WriteOptions &options)
{
    if (source.isNull() || source.width() > JPEG_MAX_DIMENSION || source.height() > JPEG_MAX_DIMENSION)
        return {causes::writeFailed()};
    const bool stored = source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32;
    // Formats other than these two are converted, as encode reads four bytes a pixel in BGRX
    // order. A null result is taken as a failed allocation.
    const QImage image = stored ? source : source.convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        return {causes::outOfMemory()};
    // Made here because encode may create nothing with a destructor after its setjmp.
    const Metadata metadata = metadataForOutput(options.metadata, image.width(), image.height());
    // Zeroed, so jpeg_destroy_compress finds no memory manager to release if creation failed
    // early.
    Encoder encoder{};
    encoder.sink = &sink;
    encoder.buffer.resize(OutputBlock);
    const bool encoded = encode(encoder, image, options, metadata);
    jpeg_destroy_compress(&encoder.info);
    return encoded ? WriteResult{} : WriteResult{causes::writeFailed()};
}

} // namespace picunite::imagefiles
