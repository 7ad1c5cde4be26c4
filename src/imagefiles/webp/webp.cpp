#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/webp/webpfile.h"
#include "imagefiles/webp/webpstatus.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace picunite::imagefiles {

namespace {

// Decodes one still bitstream (a whole file, or one frame's chunks) straight into `width` x
// `height` pixels of `image` at (x, y), as straight-alpha BGRA, which is Format_ARGB32's byte order.
// libwebp refuses a bitstream larger than the buffer it is given, so a frame cannot write past it.
VP8StatusCode decodeInto(Bytes data, QImage &image, int x, int y, int width, int height, const ReadOptions &options)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return VP8_STATUS_INVALID_PARAM;
    config.options.use_threads = options.threads > 1 ? 1 : 0;
    const qsizetype stride = image.bytesPerLine();
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.bits() + qsizetype(y) * stride + qsizetype(x) * 4;
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = size_t(stride) * size_t(height - 1) + size_t(width) * 4;
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output); // frees nothing of ours: the memory is external
    return status;
}

struct DemuxDeleter
{
    void operator()(WebPDemuxer *demuxer) const { WebPDemuxDelete(demuxer); }
};

// The camera's orientation, from the EXIF chunk of an extended (VP8X) file: the TIFF block itself,
// or after the "Exif\0\0" prefix some writers copy from JPEG. Read whether or not the header's
// flag announces the chunk, as libwebp's demuxer finds it; 1 where there is none.
int orientationOf(const WebPDemuxer *demuxer)
{
    WebPChunkIterator chunk;
    int orientation = 1;
    if (WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk))
        orientation = exifOrientation(exifItemTiff({chunk.chunk.bytes, chunk.chunk.size}));
    WebPDemuxReleaseChunkIterator(&chunk);
    return orientation;
}

int orientationOf(Bytes file)
{
    if (!has(file, 12, 4) || std::memcmp(&file[12], "VP8X", 4) != 0)
        return 1; // a simple file holds its bitstream alone
    const WebPData data{file.data(), file.size()};
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemux(&data));
    return demuxer ? orientationOf(demuxer.get()) : 1;
}

// The EXIF, ICCP and "XMP " chunks of an extended file, each within its cap (the EXIF block as
// orientationOf finds it).
Metadata metadataOf(Bytes file)
{
    Metadata metadata;
    if (!has(file, 12, 4) || std::memcmp(&file[12], "VP8X", 4) != 0)
        return metadata;
    const WebPData data{file.data(), file.size()};
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemux(&data));
    if (!demuxer)
        return metadata;
    const auto chunk = [&](const char *name, std::size_t cap, bool exif) {
        WebPChunkIterator it;
        QByteArray block;
        if (WebPDemuxGetChunk(demuxer.get(), name, 1, &it) && it.chunk.size <= cap) {
            Bytes bytes(it.chunk.bytes, it.chunk.size);
            if (exif)
                bytes = exifItemTiff(bytes);
            block = QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        }
        WebPDemuxReleaseChunkIterator(&it);
        return block;
    };
    metadata.exif = chunk("EXIF", MaxExifBytes, true);
    metadata.icc = chunk("ICCP", MaxIccBytes, false);
    metadata.xmp = chunk("XMP ", MaxXmpBytes, false);
    return metadata;
}

// The picture as the camera's orientation shows it (see orientImage).
ReadResult oriented(QImage image, int orientation)
{
    image = orientImage(std::move(image), orientation);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

// The first frame of an animation, as WebPAnimDecoder gives it: the canvas starts out transparent
// (the file's background colour is a hint players may ignore, and libwebp's own animation decoder
// does), and the first frame has nothing beneath it to blend with, so its pixels are decoded straight
// into its rectangle of the canvas.
ReadResult readFirstFrame(Bytes file, const ReadOptions &options)
{
    const WebPData data{file.data(), file.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemuxPartial(&data, &state));
    if (!demuxer || state == WEBP_DEMUX_PARSE_ERROR)
        return {{}, causes::damaged()};
    if (state != WEBP_DEMUX_DONE)
        return {{}, causes::truncated()};
    const qint64 width = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
    const qint64 height = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
    if (const Cause refused = sizeRefusal(width, height, options.limits); !refused.isEmpty())
        return {{}, refused};
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame))
        return {{}, causes::damaged()};
    const Bytes bitstream(frame.fragment.bytes, frame.fragment.size);
    const int x = frame.x_offset, y = frame.y_offset, frameWidth = frame.width, frameHeight = frame.height;
    WebPDemuxReleaseIterator(&frame);
    // The demuxer has checked that the frame lies on the canvas; checked again here because the
    // pointer arithmetic below relies on it.
    if (x < 0 || y < 0 || frameWidth <= 0 || frameHeight <= 0 || x + qint64(frameWidth) > width
        || y + qint64(frameHeight) > height)
        return {{}, causes::damaged()};
    QImage canvas = newPicture(int(width), int(height), QImage::Format_ARGB32);
    if (canvas.isNull())
        return {{}, causes::outOfMemory()};
    canvas.fill(Qt::transparent);
    if (const VP8StatusCode status = decodeInto(bitstream, canvas, x, y, frameWidth, frameHeight, options);
        status != VP8_STATUS_OK)
        return {{}, webp::causeOf(status)};
    return oriented(toStoredForm(std::move(canvas)), orientationOf(demuxer.get()));
}

// A file cut short still has a whole header, which is all WebPGetFeatures reads. The RIFF size, or
// the size of a chunk (the picture's own, when the RIFF size was mended after a cut), tells that
// the rest is missing before anything is allocated. Each step moves on by at least eight bytes.
bool endsEarly(Bytes file)
{
    if (file.size() < 12 || !startsWith(file, "RIFF", 4))
        return false;
    const quint64 riffEnd = quint64(le32(&file[4])) + 8;
    if (riffEnd > file.size())
        return true;
    const Bytes riff = file.first(riffEnd); // bytes after the RIFF chunk are no part of the picture
    for (quint64 offset = 12; has(riff, offset, 8);) {
        const quint64 size = le32(&riff[offset + 4]);
        if (!has(riff, offset + 8, size))
            return true;
        offset += 8 + size + (size & 1);
    }
    return false;
}

ReadResult readPixels(Bytes file, const ReadOptions &options)
{
    if (endsEarly(file))
        return {{}, causes::truncated()};
    WebPBitstreamFeatures features;
    if (const VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features); status != VP8_STATUS_OK)
        return {{}, webp::causeOf(status)};
    if (features.has_animation)
        return readFirstFrame(file, options);
    if (const Cause refused = sizeRefusal(features.width, features.height, options.limits); !refused.isEmpty())
        return {{}, refused};
    // Lossy pictures without an alpha channel come out opaque, straight into RGB32. A lossless
    // bitstream stores alpha for every pixel whatever its header's hint says, so it is decoded with
    // alpha and kept as ARGB32 only where some pixel is not opaque.
    const bool alpha = features.has_alpha || features.format == 2;
    QImage image = newPicture(features.width, features.height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (const VP8StatusCode status = decodeInto(file, image, 0, 0, features.width, features.height, options);
        status != VP8_STATUS_OK)
        return {{}, webp::causeOf(status)};
    return oriented(alpha ? toStoredForm(std::move(image)) : std::move(image), orientationOf(file));
}

} // namespace

ReadResult readWebp(Bytes file, const ReadOptions &options)
{
    ReadResult result = readPixels(file, options);
    if (result && options.metadata)
        result.metadata = metadataOf(file);
    return result;
}

namespace webp {

Cause causeOf(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
    case VP8_STATUS_SUSPENDED:
        return causes::truncated();
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return causes::unsupportedVariant();
    case VP8_STATUS_OUT_OF_MEMORY:
        return causes::outOfMemory();
    case VP8_STATUS_OK:
    case VP8_STATUS_INVALID_PARAM:
    case VP8_STATUS_BITSTREAM_ERROR:
    case VP8_STATUS_USER_ABORT:
        break;
    }
    return causes::damaged();
}

} // namespace webp

} // namespace picunite::imagefiles
