#include "bmp/bmpwrite.h"
#include "core/causes.h"
#include "imagefile.h"
#include "io/outputfile.h"
#include "png/pngwrite.h"

#include <QBuffer>
#include <QImageWriter>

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

bool isStoredForm(const QImage &image)
{
    return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
}

WriteResult encode(const QImage &image, Sink &sink, const QByteArray &format)
{
    if (image.isNull())
        return {causes::writeFailed()};
    if (format == "bmp") {
        if (!fitsBmp(image.width(), image.height()))
            return {causes::tooLargeForBmp()};
        if (isStoredForm(image))
            return writeBmp24(image, sink) ? WriteResult{} : WriteResult{causes::writeFailed()};
    }
    if (format == "png") {
        if (!fitsPng(image.width(), image.height()))
            return {causes::writeFailed()};
        const QImage stored = isStoredForm(image)
            ? image
            : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
        return writePng(stored, sink, threads) ? WriteResult{} : WriteResult{causes::writeFailed()};
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return {causes::writeFailed()};
    return sink.write(bytes.constData(), std::size_t(bytes.size())) ? WriteResult{}
                                                                    : WriteResult{causes::writeFailed()};
}

} // namespace

WriteResult encodeImage(const QImage &image, QByteArray &into, const QByteArray &format)
{
    MemorySink sink(into);
    return encode(image, sink, format);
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
    if (WriteResult encoded = encode(image, sink, options.format); !encoded)
        return file->cause().isEmpty() ? encoded : WriteResult{file->cause()};
    if (!file->commit(options.syncNewFile))
        return {file->cause()};
    return {};
}

} // namespace picunite::imagefiles
