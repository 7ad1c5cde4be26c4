/*
 * Encodes an image in a named format, either onto the end of a byte array or into a file. Both
 * routes go through encode(), which picks the writer and sends its bytes to a Sink, so the writers
 * need not know where their output ends up. The file route commits only after encoding has
 * succeeded.
 */
#include "bmp/bmpwrite.h"
#include "core/causes.h"
#include "formats.h"
#include "imagefile.h"
#include "io/outputfile.h"

#include <QBuffer>
#include <QImageWriter>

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
        // Appends, so bytes already in the array stay in front of the picture.
        m_into.append(static_cast<const char *>(data), qsizetype(size));
        return true;
    }

private:
    QByteArray &m_into;
};

WriteResult encode(const QImage &image, Sink &sink, const QByteArray &format, int quality = -1)
{
    const FormatRow *row = writerNamed(format);
    if (image.isNull() || !row)
        return {causes::writeFailed()};
    const QByteArray name(row->name);
    // Only JPEG and WebP take a quality: 90 for "png", or 0 for "jpeg", still goes to the row's
    // own writer.
    if (quality < 1 || (name != "jpeg" && name != "webp"))
        return row->write(image, sink);
    // A quality asked for: Qt's writer of the format, told it (its WebP writer is lossless at 100).
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, name);
    writer.setQuality(quality);
    if (!writer.write(image))
        return {causes::writeFailed()};
    // The sink sees nothing until Qt has encoded the whole picture in memory.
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
    // Tested before the output file is created, so a refused size touches nothing on disk.
    if (options.format == "bmp" && !fitsBmp(image.width(), image.height()))
        return {causes::tooLargeForBmp()};
    Cause cause;
    const std::unique_ptr<OutputFile> file = OutputFile::create(fileName, cause);
    if (!file)
        return {cause};
    FileSink sink(*file);
    // When the file has recorded a cause of its own, that one is reported in place of the
    // encoder's.
    if (WriteResult encoded = encode(image, sink, options.format, options.quality); !encoded)
        return file->cause().isEmpty() ? encoded : WriteResult{file->cause()};
    if (!file->commit(options.syncNewFile))
        return {file->cause()};
    return {};
}

} // namespace picunite::imagefiles
