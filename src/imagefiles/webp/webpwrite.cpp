/*
 * Compresses a QImage to WebP in memory and hands the finished bytes to a Sink in one write. The
 * picture is first brought to 32-bit pixels, encodeBitstream fills a memory writer from it, and
 * withMetadata wraps that bitstream in a container when there is metadata to keep. If the wrapping
 * fails, the bare bitstream is written instead.
 */
#include "imagefiles/webp/webpwrite.h"

#include "imagefiles/core/causes.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

namespace picunite::imagefiles {

namespace {

constexpr int DefaultQuality = 75; // libvips' and Qt's

// The picture struct itself is a local: WebPPictureFree releases only the pixel memory it holds,
// so a unique_ptr to it serves as a scope guard.
struct PictureFree
{
    void operator()(WebPPicture *picture) const { WebPPictureFree(picture); }
};
struct WriterClear
{
    void operator()(WebPMemoryWriter *writer) const { WebPMemoryWriterClear(writer); }
};
struct MuxDelete
{
    void operator()(WebPMux *mux) const { WebPMuxDelete(mux); }
};

bool encodeBitstream(const QImage &image, int quality, WebPMemoryWriter &writer)
{
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return false;
    // Quality 100 selects lossless; 99 is still lossy, at 99.0f.
    config.lossless = quality >= 100 ? 1 : 0;
    config.quality = config.lossless ? 75.0f : float(quality); // lossless: the effort, libwebp's default
    picture.width = image.width();
    picture.height = image.height();
    // Set before the import, which fills ARGB or YUV planes according to this flag.
    picture.use_argb = config.lossless;
    const std::unique_ptr<WebPPicture, PictureFree> owned(&picture);
    const bool imported = image.hasAlphaChannel()
        ? WebPPictureImportBGRA(&picture, image.constBits(), int(image.bytesPerLine()))
        : WebPPictureImportBGRX(&picture, image.constBits(), int(image.bytesPerLine()));
    if (!imported)
        return false;
    picture.writer = WebPMemoryWrite;
    // WebPMemoryWrite appends to this writer, which the caller owns and clears, even after a
    // failed encode.
    picture.custom_ptr = &writer;
    return WebPEncode(&config, &picture) != 0;
}

// The bitstream with the metadata's chunks, as libwebpmux assembles an extended file; false
// leaves `assembled` empty.
bool withMetadata(const WebPMemoryWriter &bitstream, const Metadata &metadata, WebPData &assembled)
{
    const std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxNew());
    if (!mux)
        return false;
    const WebPData image{bitstream.mem, bitstream.size};
    // The 1 makes the mux copy the data, so it does not depend on the writer's buffer.
    if (WebPMuxSetImage(mux.get(), &image, 1) != WEBP_MUX_OK)
        return false;
    // An empty block counts as success and adds no chunk.
    const auto set = [&](const char *fourcc, const QByteArray &block) {
        const WebPData data{reinterpret_cast<const uint8_t *>(block.constData()), std::size_t(block.size())};
        return block.isEmpty() || WebPMuxSetChunk(mux.get(), fourcc, &data, 1) == WEBP_MUX_OK;
    };
    if (!set("ICCP", metadata.icc) || !set("EXIF", metadata.exif) || !set("XMP ", metadata.xmp))
        return false;
    return WebPMuxAssemble(mux.get(), &assembled) == WEBP_MUX_OK;
}

} // namespace

WriteResult writeWebp(const QImage &source, Sink &sink, const WriteOptions &options)
{
    if (source.isNull() || source.width() > WEBP_MAX_DIMENSION || source.height() > WEBP_MAX_DIMENSION)
        return {causes::writeFailed()};
    // RGB32 stays as it is and is imported without alpha; other formats, premultiplied ones
    // included, become straight ARGB32.
    const bool stored = source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32;
    const QImage image = stored ? source : source.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        return {causes::outOfMemory()};
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    const std::unique_ptr<WebPMemoryWriter, WriterClear> owned(&writer);
    // Values outside 1 to 100 fall back to the default: 0 and 101 both give 75.
    const int quality = options.quality >= 1 && options.quality <= 100 ? options.quality : DefaultQuality;
    if (!encodeBitstream(image, quality, writer))
        return {causes::writeFailed()};
    const Metadata metadata = metadataForOutput(options.metadata, image.width(), image.height());
    WebPData assembled;
    WebPDataInit(&assembled);
    // Metadata the muxer will not take is dropped: the picture is written without it.
    if (!metadata.isEmpty() && withMetadata(writer, metadata, assembled)) {
        // The assembled bytes are ours to free, so the result is kept until they are cleared.
        const bool written = sink.write(assembled.bytes, assembled.size);
        WebPDataClear(&assembled);
        return written ? WriteResult{} : WriteResult{causes::writeFailed()};
    }
    WebPDataClear(&assembled);
    return sink.write(writer.mem, writer.size) ? WriteResult{} : WriteResult{causes::writeFailed()};
}

} // namespace picunite::imagefiles
