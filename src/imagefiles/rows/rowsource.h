#pragma once

#include "base/bytes.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"
#include "imagefiles/core/sizelimits.h"

#include <QString>
#include <QtGlobal>

#include <memory>

// Pictures read top down in bands of rows, never held whole, for the command line's pictures of any
// size. Each reader gives, row for row, the pixels the whole-picture reader gives for the same file.
namespace picunite::imagefiles {

// Bytes at any offset of a file, or of memory posing as one.
class RowInput
{
public:
    virtual ~RowInput() = default;
    quint64 size() const { return m_size; }
    // Exactly `count` bytes from `offset`, or false.
    virtual bool readAt(quint64 offset, void *into, std::size_t count) = 0;

protected:
    quint64 m_size = 0;
};

// A RowInput over bytes in memory, which must outlive it.
class MemoryInput : public RowInput
{
public:
    explicit MemoryInput(Bytes bytes)
        : m_bytes(bytes)
    {
        m_size = bytes.size();
    }
    bool readAt(quint64 offset, void *into, std::size_t count) override
    {
        if (!has(m_bytes, offset, count))
            return false;
        std::memcpy(into, m_bytes.data() + offset, count);
        return true;
    }

private:
    Bytes m_bytes;
};

// Sequential reads over a RowInput through a buffer of its own, for the readers that take their
// bytes in order.
class RowStream
{
public:
    explicit RowStream(RowInput &input, quint64 from = 0)
        : m_input(input)
        , m_next(from)
    { }
    // Up to `count` bytes; fewer only at the end of the input.
    std::size_t read(void *into, std::size_t count);
    quint64 position() const { return m_next - (m_end - m_pos); }

private:
    RowInput &m_input;
    quint64 m_next; // offset of the byte after the buffered ones
    uchar m_buffer[64 * 1024];
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

class RowSource
{
public:
    virtual ~RowSource() = default;
    RowSource(const RowSource &) = delete;
    RowSource &operator=(const RowSource &) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Rows come as ARGB32 with straight alpha when true, else as RGB32.
    bool hasAlpha() const { return m_alpha; }
    // The file's EXIF, ICC profile and XMP, as far as the reader found them before the first row.
    const Metadata &metadata() const { return m_metadata; }

    // The next `count` rows, top down, into rows `stride` bytes apart. False on a file that ends
    // or breaks before them; cause() says why, and no further call succeeds.
    virtual bool read(uchar *into, qsizetype stride, int count) = 0;
    const Cause &cause() const { return m_cause; }

protected:
    RowSource() = default;
    bool fail(const Cause &cause)
    {
        if (m_cause.isEmpty())
            m_cause = cause;
        return false;
    }

    int m_width = 0;
    int m_height = 0;
    bool m_alpha = false;
    Metadata m_metadata;
    Cause m_cause;
};

struct RowSourceOpen
{
    std::unique_ptr<RowSource> source;
    Cause cause; // when source is null: a refusal; empty: the file is to be read whole
};

// Opens a regular file for reading by rows, when its kind allows it: uncompressed BMP of 8, 24 or
// 32 bits, non-interlaced PNG, JPEG that needs no turning (of several scans only within WindowLimits),
// TIFF that needs no turning (strips or tiles of any kind the whole-picture reader takes), still WebP
// without EXIF, ICC profile or XMP. Any other file (another format or kind, a folder, a missing
// file) gives neither source nor cause: the whole-picture reader reads it and gives its own verdict.
// The headers are held to `limits`, and a file that cannot hold the rows its header claims is
// refused before anything the size of a row is allocated.
RowSourceOpen openRowSource(const QString &fileName, const SizeLimits &limits);
// The same on an open descriptor (taken over), in this process: what a decoding process runs.
RowSourceOpen openRowSourceOn(int fd, const QString &fileName, const SizeLimits &limits);
// The same over bytes in memory, which must outlive the source.
RowSourceOpen openRowSource(Bytes file, const SizeLimits &limits);

// The sides up to which a streamed picture is taken: a row of 2^31 - 1 pixels still fits.
inline constexpr SizeLimits StreamLimits{0x7FFFFFFF, qint64(0x7FFFFFFF) * 0x7FFFFFFF};

} // namespace picunite::imagefiles
