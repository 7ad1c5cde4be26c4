/*
 * Writes an opaque picture to a file from bands of rows that arrive top down. createRowSink turns
 * away sizes the format cannot hold, creates the output file and returns a sink; the caller then
 * writes bands up to the last row and calls finish, which commits the file. BMP rows go straight
 * to their place in a file reserved in full, while PNG rows pass through an encoder that sends its
 * output back through the sink.
 */
#include "imagefiles/rows/rowsink.h"

#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/io/outputfile.h"
#include "imagefiles/png/pngmetadata.h"
#include "imagefiles/png/pngwrite.h"

#include <algorithm>
#include <vector>

namespace picunite::imagefiles {

namespace {

class BmpRowSink : public RowSink
{
public:
    // Rows are padded to a multiple of four bytes: a width of 5 needs 120 bits, and (120 + 31) /
    // 32 * 4 gives 16 bytes for 15 of pixels. The width is widened first, so the product cannot
    // overflow an int.
    BmpRowSink(std::unique_ptr<OutputFile> file, int width, int height)
        : m_file(std::move(file))
        , m_width(width)
        , m_height(height)
        , m_rowBytes((qint64(width) * 24 + 31) / 32 * 4)
    { }

    bool start(int dotsPerMeter)
    {
        if (!m_file->reserve(bmp24FileSize(m_width, m_height)))
            return failed();
        uchar head[54];
        bmp24Header(head, m_width, m_height, dotsPerMeter, dotsPerMeter);
        return m_file->writeAt(0, head, sizeof head) || failed();
    }

    bool write(const uchar *rows, qsizetype stride, int count) override
    {
        if (count < 0 || count > m_height - m_next)
            return false;
        // Picture rows [m_next, m_next + count) are one run in the file, bottom row first.
        m_buffer.resize(std::size_t(m_rowBytes) * std::size_t(count));
        // The band is packed in reverse so that one write covers it: with a count of 3, its first
        // row goes to the third place in the buffer.
        for (int i = 0; i < count; ++i)
            packBmp24Row(reinterpret_cast<const quint32 *>(rows + stride * i), m_width,
                m_buffer.data() + m_rowBytes * (count - 1 - i));
        // The rows below this band come before it in the file: at height 10, a first band of 4
        // starts after 6 rows, and a second band of 4 after 2.
        const qint64 offset = 54 + m_rowBytes * (m_height - m_next - count);
        if (!m_file->writeAt(offset, m_buffer.data(), m_buffer.size()))
            return failed();
        m_next += count;
        return true;
    }

    bool finish(bool sync) override
    {
        // A file short of rows is not committed.
        if (m_next != m_height)
            return false;
        return m_file->commit(sync) || failed();
    }

private:
    bool failed()
    {
        m_cause = m_file->cause().isEmpty() ? causes::writeFailed() : m_file->cause();
        return false;
    }

    std::unique_ptr<OutputFile> m_file;
    const int m_width;
    const int m_height;
    const qint64 m_rowBytes;
    int m_next = 0;
    std::vector<uchar> m_buffer;
};

class PngRowSink : public RowSink, private Sink
{
public:
    PngRowSink(std::unique_ptr<OutputFile> file, int width, int height, int dotsPerMeter, int threads,
        const Metadata &metadata, int compression)
        : m_file(std::move(file))
        , m_encoder(*this, width, height, false, threads, dotsPerMeter, dotsPerMeter)
    {
        m_encoder.setCompression(compression);
        m_encoder.setMetadataChunks(png::pngMetadataChunks(metadataForOutput(metadata, width, height)));
    }

    bool write(const uchar *rows, qsizetype stride, int count) override
    {
        return m_encoder.addRows(reinterpret_cast<const quint32 *>(rows), stride, count) || failed();
    }

    // The commit runs only when the encoder has finished its stream, so an incomplete PNG is not
    // put in place.
    bool finish(bool sync) override { return (m_encoder.finish() && m_file->commit(sync)) || failed(); }

private:
    bool write(const void *data, std::size_t size) override { return m_file->write(data, size); }
    // The encoder can run out of memory without the file having failed, so that is asked about
    // first. The result is false in either case, which lets callers chain it with ||.
    bool failed()
    {
        if (m_encoder.outOfMemory())
            m_cause = causes::outOfMemory();
        else
            m_cause = m_file->cause().isEmpty() ? causes::writeFailed() : m_file->cause();
        return false;
    }

    // Declared before the encoder and so destroyed after it, since the encoder writes to this
    // file.
    std::unique_ptr<OutputFile> m_file;
    PngEncoder m_encoder;
};

} // namespace

bool writesByRows(const QByteArray &format)
{
    return format == "bmp" || format == "png";
}

std::unique_ptr<RowSink> createRowSink(const QString &fileName, const QByteArray &format, int width, int height,
    int dotsPerMeter, int threads, Cause &cause, const Metadata &metadata, int compression)
{
    // Sizes are checked before the file is created, so a refusal touches nothing on disk.
    if (format == "bmp" && !fitsBmp(width, height)) {
        cause = causes::tooLargeForBmp();
        return nullptr;
    }
    if (!writesByRows(format) || !fitsPng(width, height)) {
        cause = causes::writeFailed();
        return nullptr;
    }
    std::unique_ptr<OutputFile> file = OutputFile::create(fileName, cause);
    if (!file)
        return nullptr;
    if (format == "png")
        return std::make_unique<PngRowSink>(
            std::move(file), width, height, dotsPerMeter, threads, metadata, compression);
    auto sink = std::make_unique<BmpRowSink>(std::move(file), width, height);
    // The cause is copied out before the sink, and the uncommitted file it owns, are destroyed.
    if (!sink->start(dotsPerMeter)) {
        cause = sink->cause();
        return nullptr;
    }
    return sink;
}

} // namespace picunite::imagefiles
