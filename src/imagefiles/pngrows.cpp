#include "causes.h"
#include "rowsource.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace picunite::imagefiles::rowsources {

namespace {

// deflate can make at most 1032 bytes of 258-byte matches from each byte it is given.
constexpr quint64 MostInflatedPerByte = 1032;

struct PngState
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    RowStream *stream = nullptr;
    bool truncated = false;
};

void onError(png_structp png, png_const_charp)
{
    auto *state = static_cast<PngState *>(png_get_error_ptr(png));
    std::longjmp(state->jump, 1);
}

void onWarning(png_structp, png_const_charp) { }

void readData(png_structp png, png_bytep into, png_size_t count)
{
    auto *state = static_cast<PngState *>(png_get_io_ptr(png));
    if (state->stream->read(into, count) != count) {
        state->truncated = true;
        png_error(png, "truncated");
    }
}

class PngRows : public RowSource
{
public:
    PngRows(std::unique_ptr<RowInput> input)
        : m_input(std::move(input))
        , m_stream(*m_input)
    {
        m_state.stream = &m_stream;
    }

    ~PngRows() override
    {
        if (m_state.png)
            png_destroy_read_struct(&m_state.png, m_state.info ? &m_state.info : nullptr, nullptr);
    }

    // Reads the headers up to the first row and sets up the conversion to 32 bits; false when the
    // file is broken (cause set) or of a kind read whole (no cause).
    bool start(const SizeLimits &limits, QString &refusal)
    {
        m_state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_state, onError, onWarning);
        if (!m_state.png)
            return false;
        m_state.info = png_create_info_struct(m_state.png);
        if (!m_state.info)
            return false;
        if (setjmp(m_state.jump)) {
            refusal = m_state.truncated ? causes::truncated() : causes::damaged();
            return false;
        }
        png_set_read_fn(m_state.png, &m_state, readData);
        png_set_user_limits(m_state.png, 0x7FFFFFFF, 0x7FFFFFFF);
        png_read_info(m_state.png, m_state.info);
        png_uint_32 width = 0, height = 0;
        int depth = 0, colour = 0, interlace = 0;
        png_get_IHDR(m_state.png, m_state.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
        if (interlace != PNG_INTERLACE_NONE)
            return false;
        if (QString refused = sizeRefusal(width, height, limits); !refused.isEmpty()) {
            refusal = refused;
            return false;
        }
        m_width = int(width);
        m_height = int(height);
        m_alpha = (colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(m_state.png, m_state.info, PNG_INFO_tRNS);
        // Values as stored: no gamma; 16-bit samples v become round(v / 257).
        png_set_expand(m_state.png);
        png_set_scale_16(m_state.png);
        png_set_gray_to_rgb(m_state.png);
        png_set_bgr(m_state.png);
        if (!m_alpha)
            png_set_filler(m_state.png, 0xFF, PNG_FILLER_AFTER);
        png_read_update_info(m_state.png, m_state.info);
        if (png_get_rowbytes(m_state.png, m_state.info) != std::size_t(m_width) * 4)
            return false;
        return true;
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        if (setjmp(m_state.jump))
            return fail(m_state.truncated ? causes::truncated() : causes::damaged());
        for (int i = 0; i < count; ++i)
            png_read_row(m_state.png, into + stride * i, nullptr);
        m_next += count;
        return true;
    }

private:
    std::unique_ptr<RowInput> m_input;
    RowStream m_stream;
    PngState m_state;
    int m_next = 0;
};

// The chunk list, walked before any row is allocated: every chunk within the file, an end, and
// enough compressed data to give the rows the header claims.
QString checkChunks(RowInput &input)
{
    uchar ihdr[8 + 13];
    if (!input.readAt(8, ihdr, sizeof ihdr) || std::memcmp(ihdr + 4, "IHDR", 4) != 0)
        return {}; // libpng gives the verdict
    const quint64 width = be32(ihdr + 8), height = be32(ihdr + 12);
    const int depth = ihdr[16], colour = ihdr[17];
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const quint64 filtered = height * (1 + (width * quint64(channels) * quint64(depth) + 7) / 8);
    // Chunk headers only, each read where it lies: the data in between is not read here.
    quint64 offset = 8 + 8 + 13 + 4;
    quint64 compressed = 0;
    for (;;) {
        uchar head[8];
        if (!input.readAt(offset, head, 8))
            return causes::truncated();
        const quint32 length = be32(head);
        if (length > 0x7FFFFFFFu || quint64(length) + 12 > input.size() - offset)
            return causes::truncated();
        offset += quint64(length) + 12;
        if (std::memcmp(head + 4, "IDAT", 4) == 0)
            compressed += length;
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            break;
    }
    if (filtered / MostInflatedPerByte > compressed)
        return causes::truncated();
    return {};
}

} // namespace

RowSourceOpen openPng(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    if (QString refused = checkChunks(*input); !refused.isEmpty())
        return {{}, refused};
    auto rows = std::make_unique<PngRows>(std::move(input));
    QString refusal;
    if (!rows->start(limits, refusal))
        return {{}, refusal};
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
