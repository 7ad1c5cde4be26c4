/*
 * Sends a picture to the writer of the format named in the options, with the output going to a
 * byte array or a file. Both ways meet in encode, and the writers see only a Sink. A file is
 * committed only once encoding has succeeded.
 */
#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/formats.h"
#include "imagefiles/imagefile.h"
#include "imagefiles/io/outputfile.h"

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

// Every writer is its format's row's, with the settings and metadata it keeps.
WriteResult encode(const QImage &image, Sink &sink, const WriteOptions &options)
{
    const FormatRow *row = writerNamed(options.format);
    if (image.isNull() || !row)
        return {causes::writeFailed()};
    return row->write(image, sink, options);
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
    // Checked before the output file is created, so a refused picture never gets that far.
    if (options.format == "bmp" && !fitsBmp(image.width(), image.height()))
        return {causes::tooLargeForBmp()};
    Cause cause;
    const std::unique_ptr<OutputFile> file = OutputFile::create(fileName, cause);
    if (!file)
        return {cause};
    FileSink sink(*file);
    // A writer learns only that the sink returned false, so a cause recorded by the file replaces
    // the writer's more general one.
    if (WriteResult encoded = encode(image, sink, options); !encoded)
        return file->cause().isEmpty() ? encoded : WriteResult{file->cause()};
    if (!file->commit(options.syncNewFile))
        return {file->cause()};
    return {};
}

} // namespace picunite::imagefiles
