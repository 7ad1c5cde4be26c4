#include "imagefiles/bmp/bmpfile.h"
#include "imagefiles/bmp/bmpheader.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/rows/rowsource.h"

#include <algorithm>
#include <vector>

namespace picunite::imagefiles::rowsources {

namespace {

enum class BmpKind { Indexed8, Bgr24, Bgrx32, Bgra32 };

// Rows read by offset: a bottom-up file's band is one contiguous run of rows ending where the
// band above begins, so each band is a single read from the end towards the start.
class BmpRows : public RowSource
{
public:
    BmpRows(std::unique_ptr<RowInput> input, const BmpHeader &header, BmpKind kind)
        : m_input(std::move(input))
        , m_header(header)
        , m_kind(kind)
    {
        m_width = int(header.width);
        m_height = int(header.height);
        m_alpha = kind == BmpKind::Bgra32;
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        const quint64 rowBytes = m_header.rowStride;
        // About four mebibytes per read, whole rows.
        const int perRead = int(std::clamp<quint64>((4u << 20) / rowBytes, 1, quint64(count ? count : 1)));
        m_buffer.resize(std::size_t(rowBytes) * std::size_t(perRead));
        for (int done = 0; done < count;) {
            const int rows = std::min(perRead, count - done);
            const qint64 top = m_next + done; // picture row of the first row of this read
            // File rows of picture rows [top, top + rows): top-down in order, bottom-up reversed.
            const quint64 firstFileRow = m_header.topDown ? quint64(top) : quint64(m_height - top - rows);
            // The last row's padding may be missing from the file.
            const quint64 offset = m_header.dataOffset + firstFileRow * rowBytes;
            const quint64 wanted = rowBytes * quint64(rows);
            const quint64 there = offset < m_input->size() ? std::min(wanted, m_input->size() - offset) : 0;
            if (wanted - there >= rowBytes || !m_input->readAt(offset, m_buffer.data(), std::size_t(there)))
                return fail(causes::truncated());
            std::fill(m_buffer.begin() + qsizetype(there), m_buffer.begin() + qsizetype(wanted), uchar(0));
            for (int i = 0; i < rows; ++i) {
                const uchar *in = m_buffer.data() + rowBytes * std::size_t(m_header.topDown ? i : rows - 1 - i);
                convert(in, reinterpret_cast<quint32 *>(into + stride * (done + i)));
            }
            done += rows;
        }
        m_next += count;
        return true;
    }

private:
    void convert(const uchar *in, quint32 *out) const
    {
        const int width = m_width;
        switch (m_kind) {
        case BmpKind::Indexed8:
            for (int x = 0; x < width; ++x)
                out[x] = m_header.palette[in[x]] | 0xFF000000u;
            break;
        case BmpKind::Bgr24:
            for (int x = 0; x < width; ++x, in += 3)
                out[x] = 0xFF000000u | quint32(in[2]) << 16 | quint32(in[1]) << 8 | in[0];
            break;
        case BmpKind::Bgrx32:
            for (int x = 0; x < width; ++x, in += 4)
                out[x] = 0xFF000000u | le32(in);
            break;
        case BmpKind::Bgra32:
            for (int x = 0; x < width; ++x, in += 4)
                out[x] = le32(in);
            break;
        }
    }

    std::unique_ptr<RowInput> m_input;
    BmpHeader m_header;
    BmpKind m_kind;
    int m_next = 0;
    std::vector<uchar> m_buffer;
};

} // namespace

RowSourceOpen openBmp(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    std::vector<uchar> head(std::size_t(std::min<quint64>(input->size(), BmpHeadBytes)));
    if (!input->readAt(0, head.data(), head.size()))
        return {};
    const BmpParse parse = parseBmpHeader(Bytes(head.data(), head.size()), input->size());
    if (!parse.header)
        return {{}, parse.cause}; // the whole-picture reader's verdict, from the same parse
    const BmpHeader &h = *parse.header;
    if (h.layout != BmpLayout::Rows)
        return {};
    BmpKind kind;
    if (h.bitCount == 8)
        kind = BmpKind::Indexed8;
    else if (h.bitCount == 24)
        kind = BmpKind::Bgr24;
    else if (h.bitCount == 32 && h.redMask == 0x00FF0000u && h.greenMask == 0x0000FF00u && h.blueMask == 0x000000FFu
        && (h.alphaMask == 0 || h.alphaMask == 0xFF000000u))
        kind = h.alphaMask ? BmpKind::Bgra32 : BmpKind::Bgrx32;
    else
        return {};
    if (h.width > 0x7FFFFFFF || h.height > 0x7FFFFFFF)
        return {{}, causes::tooLarge(h.width, h.height, limits.maxSide)};
    if (const Cause refused = sizeRefusal(h.width, h.height, limits); !refused.isEmpty())
        return {{}, refused};
    // parseBmpHeader has held the rows to the file's size.
    return {std::make_unique<BmpRows>(std::move(input), h, kind), {}};
}

} // namespace picunite::imagefiles::rowsources
