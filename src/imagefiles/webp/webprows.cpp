#include "imagefiles/core/causes.h"
#include "imagefiles/rows/rowsource.h"
#include "imagefiles/webp/webpfile.h"
#include "imagefiles/webp/webpstatus.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace picunite::imagefiles::rowsources {

namespace {

constexpr std::size_t ChunkBytes = 256 * 1024;
// The most bytes read at once to learn the picture's kind: the chunks before the bitstream's own
// (VP8X, ALPH, ICCP, unknown ones) and the bitstream's header. A file whose bitstream starts later is
// left to the whole-picture reader.
constexpr quint64 MaxHeadBytes = quint64(64) << 20;

quint32 le32At(const uchar *bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
}

// What the chunks of a RIFF file tell before anything is decoded.
struct Layout
{
    bool endsEarly = false; // a chunk, or the RIFF chunk, runs past the end of the file
    // An EXIF chunk, whose orientation the whole-picture reader applies, or an ICCP or "XMP " one:
    // that reader takes the three through libwebp's demuxer, which judges the file's structure.
    bool metadata = false;
    quint64 bitstreamEnd = 0; // the end of the first VP8 or VP8L chunk's header; 0 without one
};

// The whole-picture reader's walk (its endsEarly) over the chunk headers alone, each step on by at
// least eight bytes, noting the EXIF chunk and where the bitstream starts.
bool walkChunks(RowInput &input, Layout &layout)
{
    uchar header[12];
    if (input.size() < 12 || !input.readAt(0, header, 12) || std::memcmp(header, "RIFF", 4) != 0)
        return false;
    const quint64 riffEnd = quint64(le32At(header + 4)) + 8;
    if (riffEnd > input.size()) {
        layout.endsEarly = true;
        return true;
    }
    for (quint64 offset = 12; offset + 8 <= riffEnd;) {
        uchar chunk[8];
        if (!input.readAt(offset, chunk, 8))
            return false;
        const quint64 size = le32At(chunk + 4);
        if (size > riffEnd - offset - 8) {
            layout.endsEarly = true;
            return true;
        }
        if (std::memcmp(chunk, "EXIF", 4) == 0 || std::memcmp(chunk, "ICCP", 4) == 0
            || std::memcmp(chunk, "XMP ", 4) == 0)
            layout.metadata = true;
        if (layout.bitstreamEnd == 0 && (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0))
            layout.bitstreamEnd = offset + 8;
        offset += 8 + size + (size & 1);
    }
    return true;
}

struct IDecoderDeleter
{
    void operator()(WebPIDecoder *decoder) const { WebPIDelete(decoder); }
};

// libwebp's fixed-point BT.601 conversion (14-bit coefficients, 6 bits kept before the clip).
inline int multHi(int value, int coefficient)
{
    return (value * coefficient) >> 8;
}
// libwebp keeps v >> 6 where v lies in [0, 2^14) and else 0 or 255 by its sign: the same as the
// clamp, which, without a branch, the compiler turns into vector code.
inline uchar clip8(int value)
{
    return uchar(std::clamp(value >> 6, 0, 255));
}

// Fancy upsampling of one row of a 4:2:0 chroma plane, as libwebp's decoder does it to give RGB:
// each output sample weighs the chroma row nearest to it three times the farther one, and along the
// row the nearer column likewise, rounded in libwebp's own steps so that the result is its result.
inline int firstSample(int near, int far)
{
    return (3 * near + far + 2) >> 2;
}

void upsampleRow(const uchar *__restrict near, const uchar *__restrict far, int width, uchar *__restrict out)
{
    out[0] = uchar(firstSample(near[0], far[0]));
    const int pairs = (width - 1) >> 1;
    for (int x = 1; x <= pairs; ++x) {
        const int nearLeft = near[x - 1], nearRight = near[x], farLeft = far[x - 1], farRight = far[x];
        const int sum = nearLeft + nearRight + farLeft + farRight + 8;
        const int towardsLeft = (sum + 2 * (nearRight + farLeft)) >> 3;
        const int towardsRight = (sum + 2 * (nearLeft + farRight)) >> 3;
        out[2 * x - 1] = uchar((towardsLeft + nearLeft) >> 1);
        out[2 * x] = uchar((towardsRight + nearRight) >> 1);
    }
    if ((width & 1) == 0)
        out[width - 1] = uchar(firstSample(near[pairs], far[pairs]));
}

// One row of BGRA from full-width Y, U, V (and A) rows; the loops kept apart and free of branches,
// so that the compiler turns them into vector code.
void toBgra(const uchar *__restrict luma, const uchar *__restrict u, const uchar *__restrict v,
    const uchar *__restrict alpha, int width, uchar *__restrict into)
{
    for (int x = 0; x < width; ++x) {
        const int l = multHi(luma[x], 19077);
        into[4 * x] = clip8(l + multHi(u[x], 33050) - 17685);
        into[4 * x + 1] = clip8(l - multHi(u[x], 6419) - multHi(v[x], 13320) + 8708);
        into[4 * x + 2] = clip8(l + multHi(v[x], 26149) - 14234);
        into[4 * x + 3] = 0xFF;
    }
    if (alpha)
        for (int x = 0; x < width; ++x)
            into[4 * x + 3] = alpha[x];
}

// A lossy still picture: libwebp decodes incrementally into its own Y, U, V (and A) planes, 1.5 (2.5)
// bytes a pixel against the 4 of RGB, and each band is turned into BGRA here as libwebp would.
// Lossless ones, which libwebp decodes into a whole ARGB picture of its own anyway, come out of
// its BGRA output, into a buffer of the picture's size, as their rows are done. Either way the
// decode runs as far as the rows asked for need, between the caller's painting and writing.
class WebpRows : public RowSource
{
public:
    // The file is read as the rows need it into one buffer, which libwebp decodes in place
    // (WebPIUpdate): appended piece by piece, it decodes a third slower. The whole file, as the whole
    // reader gives it to libwebp: a bitstream's last partition may run on past the RIFF chunk.
    WebpRows(std::unique_ptr<RowInput> input, quint64 bytes)
        : m_input(std::move(input))
        , m_data(std::size_t(bytes))
    { }

    // The decoder first, then the output it wrote into, which is ours to free.
    ~WebpRows() override
    {
        m_decoder.reset();
        WebPFreeDecBuffer(&m_config.output);
        WebPFreeDecBuffer(&m_oneCall.output);
    }

    bool start(int width, int height, bool alpha, bool lossy)
    {
        m_width = width;
        m_height = height;
        m_alpha = alpha;
        m_lossy = lossy;
        if (!WebPInitDecoderConfig(&m_config))
            return false;
        // One thread: libwebp (1.2) returns from an update that wants more data without waiting for
        // its filtering thread, which would then write rows and their count while they are read here.
        m_config.options.use_threads = 0;
        m_config.output.colorspace = lossy ? (alpha ? MODE_YUVA : MODE_YUV) : MODE_BGRA;
        m_decoder.reset(WebPIDecode(nullptr, 0, &m_config));
        if (lossy)
            m_chroma.resize(std::size_t(width) * 2);
        return bool(m_decoder);
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        if (!decodeThrough(m_next + count))
            return false;
        for (int i = 0; i < count; ++i, ++m_next)
            m_lossy ? convertRow(m_next, into + stride * i) : copyRow(m_next, into + stride * i);
        return true;
    }

private:
    // Rows [0, rows) all final: libwebp's rows so far, less the two whose chroma row may not be
    // written yet (a row's chroma comes from the row pairs on either side of it).
    int finalRows(int lastY) const
    {
        if (lastY >= m_height)
            return m_height;
        return m_lossy ? std::max(0, lastY - 2) : lastY;
    }

    bool decodeThrough(int rows)
    {
        while (m_ready < rows) {
            const std::size_t got = std::min(ChunkBytes, m_data.size() - m_filled);
            if (got == 0)
                return decodeInOneCall();
            if (!m_input->readAt(m_filled, m_data.data() + m_filled, got))
                return fail(causes::truncated());
            m_filled += got;
            const VP8StatusCode status = WebPIUpdate(m_decoder.get(), m_data.data(), m_filled);
            if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
                return decodeInOneCall();
            if (!takeOutput(status == VP8_STATUS_OK))
                return false;
        }
        return true;
    }

    // libwebp's incremental decoder gives up on some damaged bitstreams that its one-call decoder
    // reads (one whose data ends inside a partition, say): those are decoded again in one call, as
    // the whole-picture reader decodes them, so that both readers agree on every file. Rows handed
    // out before came from the same macroblocks, decoded alike.
    bool decodeInOneCall()
    {
        if (m_decodedInOneCall)
            return fail(causes::damaged());
        m_decodedInOneCall = true;
        const std::size_t rest = m_data.size() - m_filled;
        if (rest > 0 && !m_input->readAt(m_filled, m_data.data() + m_filled, rest))
            return fail(causes::truncated());
        m_filled = m_data.size();
        if (!WebPInitDecoderConfig(&m_oneCall))
            return fail(causes::outOfMemory());
        m_oneCall.options.use_threads = 0;
        m_oneCall.output.colorspace = m_config.output.colorspace;
        if (const VP8StatusCode status = WebPDecode(m_data.data(), m_data.size(), &m_oneCall); status != VP8_STATUS_OK)
            return fail(webp::causeOf(status));
        const WebPDecBuffer &output = m_oneCall.output;
        const bool allocated = m_lossy ? output.u.YUVA.y != nullptr : output.u.RGBA.rgba != nullptr;
        if (!allocated || output.width != m_width || output.height != m_height
            || output.colorspace != m_config.output.colorspace)
            return fail(causes::damaged());
        m_output = &output;
        m_ready = m_height;
        return true;
    }

    // Where libwebp's output is, once it has one; checked against the picture's size, since every
    // row read below relies on it.
    bool takeOutput(bool done)
    {
        int lastY = 0;
        const WebPDecBuffer *output = WebPIDecodedArea(m_decoder.get(), nullptr, nullptr, nullptr, &lastY);
        // Until the header is decoded (a lossless bitstream waits for much of its data) there is none.
        const bool allocated = output && (m_lossy ? output->u.YUVA.y : output->u.RGBA.rgba) != nullptr;
        if (!allocated)
            return done ? fail(causes::damaged()) : true;
        if (output->width != m_width || output->height != m_height || output->colorspace != m_config.output.colorspace
            || lastY < 0)
            return fail(causes::damaged());
        m_output = output;
        m_ready = finalRows(done ? m_height : lastY);
        return true;
    }

    void copyRow(int y, uchar *into) const
    {
        const WebPRGBABuffer &rgba = m_output->u.RGBA;
        std::memcpy(into, rgba.rgba + qsizetype(y) * rgba.stride, std::size_t(m_width) * 4);
    }

    void convertRow(int y, uchar *into)
    {
        const WebPYUVABuffer &yuva = m_output->u.YUVA;
        const int chromaRows = (m_height + 1) / 2;
        // Row 0 has one chroma row; row 2k - 1 lies nearer chroma row k - 1 and row 2k nearer k.
        const int nearRow = y == 0 ? 0 : (y & 1) ? (y - 1) / 2 : y / 2;
        const int farRow = y == 0 ? 0 : std::min((y & 1) ? (y + 1) / 2 : y / 2 - 1, chromaRows - 1);
        uchar *const u = m_chroma.data();
        uchar *const v = u + m_width;
        upsampleRow(
            yuva.u + qsizetype(nearRow) * yuva.u_stride, yuva.u + qsizetype(farRow) * yuva.u_stride, m_width, u);
        upsampleRow(
            yuva.v + qsizetype(nearRow) * yuva.v_stride, yuva.v + qsizetype(farRow) * yuva.v_stride, m_width, v);
        toBgra(yuva.y + qsizetype(y) * yuva.y_stride, u, v, m_alpha ? yuva.a + qsizetype(y) * yuva.a_stride : nullptr,
            m_width, into);
    }

    std::unique_ptr<RowInput> m_input;
    std::vector<uchar> m_data;
    std::size_t m_filled = 0; // bytes of m_data read
    WebPDecoderConfig m_config{};
    WebPDecoderConfig m_oneCall{}; // the output of decodeInOneCall, when it was needed
    bool m_decodedInOneCall = false;
    std::unique_ptr<WebPIDecoder, IDecoderDeleter> m_decoder;
    const WebPDecBuffer *m_output = nullptr;
    std::vector<uchar> m_chroma; // one row of U, then one of V, upsampled
    bool m_lossy = false;
    int m_ready = 0; // rows decoded for good
    int m_next = 0; // the next row to hand out
};

} // namespace

RowSourceOpen openWebp(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    Layout layout;
    if (!walkChunks(*input, layout))
        return {};
    if (layout.endsEarly)
        return {{}, causes::truncated()};
    if (layout.metadata || layout.bitstreamEnd == 0 || layout.bitstreamEnd > MaxHeadBytes)
        return {};
    // The bitstream's own header follows its chunk's; 30 bytes hold VP8's frame header and VP8L's.
    std::vector<uchar> head(std::size_t(std::min<quint64>(layout.bitstreamEnd + 30, input->size())));
    if (!input->readAt(0, head.data(), head.size()))
        return {};
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK || features.has_animation
        || (features.format != 1 && features.format != 2))
        return {};
    if (const Cause refused = sizeRefusal(features.width, features.height, limits); !refused.isEmpty())
        return {{}, refused};
    // As the whole-picture reader: lossless bitstreams carry alpha whatever the header says.
    const bool lossy = features.format == 1;
    const quint64 bytes = input->size();
    auto rows = std::make_unique<WebpRows>(std::move(input), bytes);
    if (!rows->start(features.width, features.height, features.has_alpha || !lossy, lossy))
        return {{}, causes::outOfMemory()};
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
