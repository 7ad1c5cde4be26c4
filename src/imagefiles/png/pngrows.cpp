#include "base/workpool.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/png/pngchunks.h"
#include "imagefiles/png/pngfast.h"
#include "imagefiles/png/pngfile.h"
#include "imagefiles/png/pngmetadata.h"
#include "imagefiles/png/pngunfilter.h"
#include "imagefiles/rows/rowsource.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace picunite::imagefiles::rowsources {

namespace {

// Filtered rows inflated at a time. The inflater is the one stage that cannot be split, so it
// should never wait: a batch is unfiltered and converted on another thread while the next is
// inflated, and batches this large make the hand-overs between them rare (24000 x 20000 RGB:
// 2.9 s against 3.2 s with 512 KiB batches; 8 MiB ones lose the overlap within a band again).
constexpr quint64 BatchBytes = 2048 * 1024;
constexpr std::size_t ReadBytes = 256 * 1024;

// The non-interlaced picture's rows, inflated by the same inflater and converted by the same code
// as the whole-picture reader's, straight from the file: the walk has checked every chunk but the
// IDATs, whose CRCs are checked here as their bytes go by. The last rows are given only once every
// IDAT, those past the rows too, has been checked.
class PngRows : public RowSource
{
public:
    PngRows(std::unique_ptr<RowInput> input, png::Layout layout)
        : m_input(std::move(input))
        , m_layout(std::move(layout))
        , m_converter(m_layout)
        , m_rowBytes(std::size_t(m_layout.rowBytes()))
        , m_compressed(ReadBytes)
    {
        m_width = int(m_layout.width);
        m_height = int(m_layout.height);
        m_alpha = m_layout.hasAlpha();
    }

    // The row before the first, zeros; false when there is no memory for it.
    bool start() { return sized(m_prior, m_rowBytes); }
    void keep(Metadata metadata) { m_metadata = std::move(metadata); }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        const std::size_t filteredRow = m_rowBytes + 1;
        const int batch = int(std::clamp<quint64>(BatchBytes / filteredRow, 1, 1 << 20));
        for (int done = 0; done < count;) {
            if (m_used == m_rows) { // the batch at hand is spent: the one inflated ahead, or a new one
                if (m_aheadRows > 0) {
                    std::swap(m_filtered, m_ahead);
                    m_rows = m_aheadRows;
                    m_aheadRows = 0;
                } else {
                    m_rows = std::min(batch, m_height - m_inflated);
                    if (!sized(m_filtered, filteredRow * std::size_t(m_rows)))
                        return fail(causes::outOfMemory());
                    if (!fill(m_filtered.data(), filteredRow * std::size_t(m_rows)))
                        return false;
                    m_inflated += m_rows;
                }
                m_used = 0;
            }
            const int take = std::min(count - done, m_rows - m_used);
            // These rows are unfiltered and converted while the next batch is inflated, on a
            // helper of the work pool when one is free.
            const int ahead = m_aheadRows == 0 ? std::min(batch, m_height - m_inflated) : 0;
            bool converted = true;
            parallelFor(
                ahead > 0 ? 2 : 1,
                [&](int task) {
                    if (task == 0) {
                        converted = unfilterAndConvert(into + stride * done, stride, take);
                    } else if (sized(m_ahead, filteredRow * std::size_t(ahead))
                        && fill(m_ahead.data(), filteredRow * std::size_t(ahead))) {
                        m_aheadRows = ahead;
                        m_inflated += ahead;
                    } else if (m_cause.isEmpty()) {
                        m_cause = causes::outOfMemory();
                    }
                },
                1);
            if (!converted)
                return fail(causes::damaged());
            if (!m_cause.isEmpty())
                return false;
            done += take;
            m_next += take;
        }
        if (m_next == m_height && !checkTheRest())
            return false;
        return true;
    }

private:
    static bool sized(std::vector<uchar> &buffer, std::size_t size)
    {
        try {
            buffer.resize(size);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    // The next `count` rows of the batch at hand into `into`, unfiltered against the row before.
    bool unfilterAndConvert(uchar *into, qsizetype stride, int count)
    {
        const std::size_t filteredRow = m_rowBytes + 1;
        const int bpp = m_layout.bytesPerPixel();
        const uchar *prior = m_prior.data();
        for (int r = 0; r < count;) {
            uchar *line = m_filtered.data() + filteredRow * std::size_t(m_used + r);
            if (r + 1 < count) {
                uchar *next = line + filteredRow;
                if (!png::unfilterRowPair(line[0], line + 1, next[0], next + 1, prior, m_rowBytes, bpp))
                    return false;
                convert(line + 1, into, stride, r);
                convert(next + 1, into, stride, r + 1);
                prior = next + 1;
                r += 2;
            } else {
                if (!png::unfilterRow(line[0], line + 1, prior, m_rowBytes, bpp))
                    return false;
                convert(line + 1, into, stride, r);
                prior = line + 1;
                r += 1;
            }
        }
        std::memcpy(m_prior.data(), prior, m_rowBytes);
        m_used += count;
        return true;
    }

    void convert(const uchar *row, uchar *into, qsizetype stride, int index) const
    {
        m_converter.convert(row, reinterpret_cast<quint32 *>(into + stride * index), m_width);
    }

    // Reads on in the IDATs: the next bytes of the current chunk, after checking the CRC of any
    // chunk finished and moving to the next. False at the end of the image data, or on a failure.
    bool readOn(bool &ended)
    {
        ended = false;
        while (m_inChunk == chunkLength()) {
            if (m_chunk < m_layout.imageData.size() && !chunkCrcMatches())
                return false;
            ++m_chunk;
            m_inChunk = 0;
            m_crc = 0;
            if (m_chunk >= m_layout.imageData.size()) {
                ended = true;
                return true;
            }
            m_crc = quint32(libdeflate_crc32(0, "IDAT", 4));
        }
        const png::Extent &e = m_layout.imageData[m_chunk];
        const std::size_t step = std::size_t(std::min<quint64>(e.length - m_inChunk, m_compressed.size()));
        if (!m_input->readAt(e.offset + m_inChunk, m_compressed.data(), step))
            return fail(causes::truncated());
        m_crc = quint32(libdeflate_crc32(m_crc, m_compressed.data(), step));
        m_inChunk += step;
        m_piece = step;
        return true;
    }

    quint64 chunkLength() const { return m_chunk < m_layout.imageData.size() ? m_layout.imageData[m_chunk].length : 0; }

    bool chunkCrcMatches()
    {
        const png::Extent &e = m_layout.imageData[m_chunk];
        uchar stored[4];
        if (!m_input->readAt(e.offset + e.length, stored, 4))
            return fail(causes::truncated());
        return m_crc == be32(stored) || fail(causes::damaged());
    }

    // `size` bytes of the stream into `out`.
    bool fill(uchar *out, std::size_t size)
    {
        if (!m_started) {
            m_started = true;
            m_chunk = 0;
            m_inChunk = 0;
            m_crc = quint32(libdeflate_crc32(0, "IDAT", 4));
        }
        std::size_t made = 0;
        for (;;) {
            made += m_inflater.inflate(out + made, size - made);
            if (made == size)
                return true;
            if (m_inflater.failed())
                return fail(causes::damaged());
            bool ended = false;
            if (!readOn(ended))
                return false;
            if (ended)
                return fail(causes::damaged()); // the image data ends before the rows
            m_inflater.give(m_compressed.data(), m_piece);
        }
    }

    // The CRCs of the image data past the rows: the rest of the current IDAT, those after it.
    bool checkTheRest()
    {
        for (;;) {
            bool ended = false;
            if (!readOn(ended))
                return false;
            if (ended)
                break;
        }
        std::vector<uchar> piece;
        for (const png::Extent &e : m_layout.laterImageData) {
            quint32 crc = quint32(libdeflate_crc32(0, "IDAT", 4));
            piece.resize(std::min<std::size_t>(std::max<quint32>(e.length, 4), ReadBytes));
            for (quint64 at = 0; at < e.length;) {
                const std::size_t step = std::size_t(std::min<quint64>(e.length - at, piece.size()));
                if (!m_input->readAt(e.offset + at, piece.data(), step))
                    return fail(causes::truncated());
                crc = quint32(libdeflate_crc32(crc, piece.data(), step));
                at += step;
            }
            if (!m_input->readAt(e.offset + e.length, piece.data(), 4))
                return fail(causes::truncated());
            if (crc != be32(piece.data()))
                return fail(causes::damaged());
        }
        return true;
    }

    std::unique_ptr<RowInput> m_input;
    const png::Layout m_layout;
    const png::RowConverter m_converter;
    const std::size_t m_rowBytes;
    std::vector<uchar> m_prior;
    std::vector<uchar> m_filtered; // the batch at hand: m_rows filtered rows, m_used of them given
    int m_rows = 0;
    int m_used = 0;
    std::vector<uchar> m_ahead; // the next batch, inflated while the one at hand was converted
    int m_aheadRows = 0;
    int m_inflated = 0; // rows inflated so far
    std::vector<uchar> m_compressed;
    png::ImageDataInflater m_inflater;
    bool m_started = false;
    std::size_t m_chunk = 0;
    quint64 m_inChunk = 0;
    std::size_t m_piece = 0;
    quint32 m_crc = 0;
    int m_next = 0;
};

} // namespace

RowSourceOpen openPng(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    png::Layout layout;
    if (Cause refused = png::walkChunks(*input, {}, layout, limits, png::CheckImageData::ByCaller); !refused.isEmpty())
        return {{}, refused};
    if (layout.interlaced)
        return {};
    Metadata metadata = png::pngMetadata(*input, layout);
    auto rows = std::make_unique<PngRows>(std::move(input), std::move(layout));
    rows->keep(std::move(metadata));
    if (!rows->start())
        return {{}, causes::outOfMemory()};
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
