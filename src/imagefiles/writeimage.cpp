#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/io/outputfile.h"
#include "imagefiles/jpeg/jpegwrite.h"
#include "imagefiles/png/pngmetadata.h"
#include "imagefiles/png/pngwrite.h"
#include "imagefiles/tiff/tiffwrite.h"
#include "imagefiles/webp/webpwrite.h"

#include <algorithm>
#include <thread>

namespace picunite::imagefiles {

namespace {

class FileSink : public Sink
{
public:
    explicit FileSink(OutputFile &file)
        : m_file(file)
    { }
    bool write(const void *data, std::size_t size) override { return m_file.write(data, size); }

private:
    OutputFile &m_file;
};

class MemorySink : public Sink
{
public:
    explicit MemorySink(QByteArray &into)
        : m_into(into)
    { }
    bool write(const void *data, std::size_t size) override
    {
        m_into.append(static_cast<const char *>(data), qsizetype(size));
        return true;
    }

private:
    QByteArray &m_into;
};

WriteResult writePngWith(const QImage &image, Sink &sink, const WriteOptions &options)
{
    if (!fitsPng(image.width(), image.height()))
        return {causes::writeFailed()};
    const bool stored = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    const QImage pixels = stored
        ? image
        : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (pixels.isNull())
        return {causes::outOfMemory()};
    const std::vector<uchar> chunks
        = png::pngMetadataChunks(metadataForOutput(options.metadata, pixels.width(), pixels.height()));
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    return writePng(pixels, sink, threads, options.compression, chunks) ? WriteResult{}
                                                                        : WriteResult{causes::writeFailed()};
}

// The formats that keep metadata and take settings are written here; BMP by its row's writer.
WriteResult encode(const QImage &image, Sink &sink, const WriteOptions &options)
{
    const FormatRow *row = writerNamed(options.format);
    if (image.isNull() || !row)
        return {causes::writeFailed()};
    const QByteArray name(row->name);
    if (name == "jpeg")
        return writeJpeg(image, sink, options);
    if (name == "webp")
        return writeWebp(image, sink, options);
    if (name == "tiff")
        return writeTiff(image, sink, options);
    if (name == "png")
        return writePngWith(image, sink, options);
    return row->write(image, sink);
}

} // namespace

WriteResult encodeImage(const QImage &image, QByteArray &into, const QByteArray &format)
{
    WriteOptions options;
    options.format = format;
    return encodeImage(image, into, options);
}

WriteResult encodeImage(const QImage &image, QByteArray &into, const WriteOptions &options)
{
    MemorySink sink(into);
    return encode(image, sink, options);
}

WriteResult writeImageFile(const QImage &image, const QString &fileName, const WriteOptions &options)
{
    if (options.format == "bmp" && !fitsBmp(image.width(), image.height()))
        return {causes::tooLargeForBmp()};
    Cause cause;
    const std::unique_ptr<OutputFile> file = OutputFile::create(fileName, cause);
    if (!file)
        return {cause};
    FileSink sink(*file);
    if (WriteResult encoded = encode(image, sink, options); !encoded)
        return file->cause().isEmpty() ? encoded : WriteResult{file->cause()};
    if (!file->commit(options.syncNewFile))
        return {file->cause()};
    return {};
}

} // namespace picunite::imagefiles
