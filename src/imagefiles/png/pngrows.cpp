#include "core/causes.h"
#include "png/pngfile.h"
#include "rows/rowsource.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <future>
#include <vector>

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

bool isLetter(uchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool validDepth(int colour, int depth)
{
    switch (colour) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

constexpr quint32 chunkName(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
        | uchar(name[3]);
}

struct IdatRun
{
    quint64 offset;
    quint32 length;
};

struct Walk
{
    Cause cause;
    bool interlaced = false;
    quint64 inflatedSize = 0;
    std::vector<quint64> chunks; // offset of every chunk, for the checks
    std::vector<IdatRun> imageData;
};

// The chunk list, walked before any row is allocated, by the rules the whole-picture reader walks
// it by (so that both refuse the same files): every chunk within the file and named in letters,
// IHDR first and valid, a palette before the rows of an indexed picture, the IDATs consecutive, no
// critical chunk we do not know, an end, and enough compressed data to give the rows. Headers are
// read where they lie; the data in between, and the checks over it, are left to verify().
Walk walkChunks(RowInput &input, const SizeLimits &limits)
{
    Walk walk;
    const auto refuse = [&](Cause cause) {
        walk.cause = std::move(cause);
        return walk;
    };
    quint64 offset = 8;
    bool haveHeader = false, havePalette = false;
    int colour = 0;
    enum { Before, Inside, After } imageData = Before;
    quint64 compressed = 0;
    for (;;) {
        uchar head[8];
        if (offset > input.size() || input.size() - offset < 8 || !input.readAt(offset, head, 8))
            return refuse(causes::truncated());
        const quint32 length = be32(head);
        const quint32 name = be32(head + 4);
        if (length > 0x7FFFFFFFu)
            return refuse(causes::damaged());
        if (quint64(length) + 4 > input.size() - offset - 8)
            return refuse(causes::truncated());
        if (!isLetter(head[4]) || !isLetter(head[5]) || !isLetter(head[6]) || !isLetter(head[7]))
            return refuse(causes::damaged());
        walk.chunks.push_back(offset);
        const quint64 data = offset + 8;
        offset += 12 + quint64(length);

        if (!haveHeader) {
            uchar ihdr[13];
            if (name != chunkName("IHDR") || length != 13 || !input.readAt(data, ihdr, 13))
                return refuse(causes::badHeader());
            haveHeader = true;
            const quint64 width = be32(ihdr), height = be32(ihdr + 4);
            const int depth = ihdr[8];
            colour = ihdr[9];
            if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || !validDepth(colour, depth)
                || ihdr[10] != 0 || ihdr[12] > 1)
                return refuse(causes::badHeader());
            if (ihdr[11] != 0)
                return refuse(causes::unsupportedVariant());
            if (Cause refused = sizeRefusal(qint64(width), qint64(height), limits); !refused.isEmpty())
                return refuse(refused);
            walk.interlaced = ihdr[12] == 1;
            const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
            walk.inflatedSize = height * (1 + (width * quint64(channels) * quint64(depth) + 7) / 8);
            continue;
        }
        if (name == chunkName("IDAT")) {
            if (imageData == After)
                return refuse(causes::damaged());
            if (imageData == Before && colour == 3 && !havePalette)
                return refuse(causes::damaged());
            imageData = Inside;
            walk.imageData.push_back({data, length});
            compressed += length;
            continue;
        }
        if (imageData == Inside)
            imageData = After;
        if (name == chunkName("IEND")) {
            if (imageData == Before)
                return refuse(causes::damaged());
            if (!walk.interlaced && walk.inflatedSize > MostInflatedPerByte * compressed + 258)
                return refuse(causes::truncated());
            return walk;
        }
        if (name == chunkName("IHDR"))
            return refuse(causes::damaged());
        if ((name & 0x20000000u) == 0 && name != chunkName("PLTE"))
            return refuse(causes::unsupportedVariant());
        if (imageData != Before || name != chunkName("PLTE"))
            continue;
        if (havePalette)
            return refuse(causes::damaged());
        havePalette = true;
        if ((colour & 2) != 0 && (length > 3 * 256 || length % 3 != 0 || length == 0) && colour == 3)
            return refuse(causes::damaged());
    }
}

// Over the data the walk stepped past: every chunk's check, and the image data inflating to exactly
// the rows, with nothing after the end of the stream. Run beside the decode, on its own thread.
Cause verifyData(RowInput &input, const Walk &walk)
{
    std::vector<uchar> buffer(256 * 1024);
    for (const quint64 offset : walk.chunks) {
        uchar head[8];
        if (!input.readAt(offset, head, 8))
            return causes::truncated();
        quint64 left = be32(head);
        quint64 at = offset + 8;
        uLong crc = crc32(0, head + 4, 4);
        while (left > 0) {
            const std::size_t step = std::size_t(std::min<quint64>(left, buffer.size()));
            if (!input.readAt(at, buffer.data(), step))
                return causes::truncated();
            crc = crc32(crc, buffer.data(), uInt(step));
            at += step;
            left -= step;
        }
        uchar stored[4];
        if (!input.readAt(at, stored, 4))
            return causes::truncated();
        if (crc != be32(stored))
            return causes::damaged();
    }
    // The image data as one zlib stream: the header checked as zlib checks it, the deflate data
    // inflated raw (zlib's own Adler-32 is far slower than libdeflate's), then the check.
    std::size_t run = 0;
    quint64 runLeft = walk.imageData.empty() ? 0 : walk.imageData[0].length;
    quint64 runAt = walk.imageData.empty() ? 0 : walk.imageData[0].offset;
    // Up to `count` bytes of the stream, across IDAT chunks; fewer only at its end. False on a read
    // that fails.
    const auto pull = [&](uchar *into, std::size_t count, std::size_t &got) {
        got = 0;
        while (got < count) {
            while (runLeft == 0 && run + 1 < walk.imageData.size()) {
                ++run;
                runLeft = walk.imageData[run].length;
                runAt = walk.imageData[run].offset;
            }
            if (runLeft == 0)
                return true;
            const std::size_t step = std::size_t(std::min<quint64>(runLeft, count - got));
            if (!input.readAt(runAt, into + got, step))
                return false;
            runAt += step;
            runLeft -= step;
            got += step;
        }
        return true;
    };
    uchar header[2];
    std::size_t got = 0;
    if (!pull(header, 2, got))
        return causes::truncated();
    if (got != 2 || (header[0] & 0x0F) != 8 || (header[0] >> 4) > 7 || (header[0] << 8 | header[1]) % 31 != 0
        || (header[1] & 0x20) != 0)
        return causes::damaged();
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return causes::outOfMemory();
    std::vector<uchar> out(256 * 1024);
    quint64 produced = 0;
    quint32 adler = 1;
    int status = Z_OK;
    while (status == Z_OK) {
        if (!pull(buffer.data(), buffer.size(), got)) {
            inflateEnd(&z);
            return causes::truncated();
        }
        if (got == 0)
            break; // the data ends before the stream does
        z.next_in = buffer.data();
        z.avail_in = uInt(got);
        while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            status = inflate(&z, Z_NO_FLUSH);
            const std::size_t made = out.size() - z.avail_out;
            adler = quint32(libdeflate_adler32(adler, out.data(), made));
            produced += made;
            if (produced > walk.inflatedSize)
                status = Z_DATA_ERROR;
            if (status == Z_BUF_ERROR && z.avail_in == 0)
                status = Z_OK;
        }
    }
    // After the deflate data: the four bytes of the check, and nothing more.
    uchar tail[5];
    std::size_t tailBytes = std::min<std::size_t>(z.avail_in, sizeof tail);
    std::memcpy(tail, z.next_in, tailBytes);
    const std::size_t leftOver = z.avail_in - tailBytes;
    inflateEnd(&z);
    if (status != Z_STREAM_END || produced != walk.inflatedSize || leftOver > 0)
        return causes::damaged();
    if (tailBytes < sizeof tail) {
        if (!pull(tail + tailBytes, sizeof tail - tailBytes, got))
            return causes::truncated();
        tailBytes += got;
    }
    if (tailBytes != 4 || be32(tail) != adler)
        return causes::damaged();
    return {};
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
        if (m_verified.valid())
            m_verified.wait();
        if (m_state.png)
            png_destroy_read_struct(&m_state.png, m_state.info ? &m_state.info : nullptr, nullptr);
    }

    // Reads the headers up to the first row and sets up the conversion to 32 bits; false when the
    // file is broken (cause set) or of a kind read whole (no cause).
    bool start(const SizeLimits &limits, Cause &refusal)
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
        // A bad check on any chunk is damage, as the whole-picture reader has it; libpng would
        // drop an ancillary chunk and go on.
        png_set_crc_action(m_state.png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
        // The full 32 KiB window whatever the zlib header claims, as the whole-picture reader
        // inflates it; the stream's Adler-32 is checked by verifyData, beside the decode, so libpng
        // is spared computing it a second time.
        png_set_option(m_state.png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
        png_set_option(m_state.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
        png_read_info(m_state.png, m_state.info);
        png_uint_32 width = 0, height = 0;
        int depth = 0, colour = 0, interlace = 0;
        png_get_IHDR(m_state.png, m_state.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
        if (interlace != PNG_INTERLACE_NONE)
            return false;
        if (Cause refused = sizeRefusal(width, height, limits); !refused.isEmpty()) {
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
        // The last rows are given only once the checks over the whole file have passed.
        if (m_next == m_height && m_verified.valid())
            if (const Cause problem = m_verified.get(); !problem.isEmpty())
                return fail(problem);
        return true;
    }

    void verifyBeside(Walk walk)
    {
        m_verified = std::async(
            std::launch::async, [input = m_input.get(), walk = std::move(walk)] { return verifyData(*input, walk); });
    }

private:
    std::unique_ptr<RowInput> m_input;
    RowStream m_stream;
    PngState m_state;
    int m_next = 0;
    std::future<Cause> m_verified;
};

} // namespace

RowSourceOpen openPng(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    Walk walk = walkChunks(*input, limits);
    if (!walk.cause.isEmpty())
        return {{}, walk.cause};
    if (walk.interlaced)
        return {};
    auto rows = std::make_unique<PngRows>(std::move(input));
    Cause refusal;
    if (!rows->start(limits, refusal))
        return {{}, refusal};
    rows->verifyBeside(std::move(walk));
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
