#include "imagefiles/png/pngfast.h"
#include "base/pixelform.h"
#include "base/workpool.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/png/pngunfilter.h"

#include <libdeflate.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include <sys/mman.h>
#include <unistd.h>

namespace picunite::imagefiles::png {

namespace {

inline quint32 pixel(quint32 a, quint32 r, quint32 g, quint32 b)
{
    return a << 24 | r << 16 | g << 8 | b;
}

// round(v / 257): what libpng's png_set_scale_16 gives, for every v (the tests hold it to that).
inline quint32 to8(quint32 v)
{
    return (v + 128) / 257;
}

inline quint32 sample16(const uchar *p)
{
    return quint32(p[0]) << 8 | p[1];
}

#if defined(__x86_64__) || defined(__i386__)
// 8-bit RGB to BGRX four pixels a shuffle: SSSE3 where the processor has it (nearly all do; SSE2
// alone has no byte shuffle), the plain loop otherwise. Returns how many pixels it did.
__attribute__((target("ssse3"))) int rgbToPixelsSsse3(const uchar *row, quint32 *out, int width)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    while (x < width && (reinterpret_cast<std::uintptr_t>(out + x) & 15) != 0) {
        out[x] = pixel(255, row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        ++x;
    }
    // Each load reads 16 bytes for 12: it stays within the row while 3x + 16 <= 3 * width.
    for (; x + 6 <= width; x += 4) {
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 3 * x));
        _mm_stream_si128(reinterpret_cast<__m128i *>(out + x), _mm_or_si128(_mm_shuffle_epi8(rgb, order), opaque));
    }
    // The picture is not read again here: its rows bypass the cache. The fence orders those
    // stores before whatever hands the picture to another thread.
    _mm_sfence();
    return x;
}

const bool haveSsse3 = __builtin_cpu_supports("ssse3");
#endif

constexpr quint64 PopulateAhead = quint64(16) << 20;
constexpr std::size_t KeptJoinBytes = std::size_t(16) << 20;

void populatePages(uchar *buffer, std::size_t size)
{
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (std::uintptr_t(buffer) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(buffer) + size) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE); // a kernel before 5.14 refuses
#endif
}

quint32 packedSample(const uchar *row, int x, int depth)
{
    const quint32 bit = quint32(x) * quint32(depth);
    return quint32(row[bit >> 3] >> (8 - depth - int(bit & 7))) & ((1u << depth) - 1);
}

struct FreeDecompressor
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

} // namespace

RowConverter::RowConverter(const Layout &layout)
    : m_layout(layout)
{
    // Indexes past the palette are opaque black, as libpng (whose palette is 256 zeroed
    // entries) gives them.
    const quint32 entries = layout.colourType == Indexed ? quint32(layout.palette.size() / 3) : 0;
    for (quint32 i = 0; i < 256; ++i) {
        const uchar *rgb = i < entries ? layout.palette.data() + 3 * i : nullptr;
        const quint32 alpha = i < layout.transparency.size() ? layout.transparency[i] : 255;
        m_palette[i] = rgb ? pixel(alpha, rgb[0], rgb[1], rgb[2]) : pixel(255, 0, 0, 0);
    }
    if ((layout.colourType == Grey || layout.colourType == Rgb) && !layout.transparency.empty()) {
        m_keyed = true;
        const quint32 mask = layout.bitDepth == 16 ? 0xFFFFu : (1u << layout.bitDepth) - 1;
        for (std::size_t c = 0; c < layout.transparency.size() / 2; ++c)
            m_key[c] = sample16(layout.transparency.data() + 2 * c) & mask;
    }
}

void RowConverter::convert(const uchar *row, quint32 *out, int width) const
{
    const Layout &layout = m_layout;
    const int depth = layout.bitDepth;
    switch (layout.colourType) {
    case Grey:
        if (depth < 8)
            greyLow(row, out, width, depth);
        else if (depth == 8)
            for (int x = 0; x < width; ++x)
                out[x] = pixel(m_keyed && row[x] == m_key[0] ? 0 : 255, row[x], row[x], row[x]);
        else
            for (int x = 0; x < width; ++x) {
                const quint32 v = sample16(row + 2 * x);
                const quint32 g = to8(v);
                out[x] = pixel(m_keyed && v == m_key[0] ? 0 : 255, g, g, g);
            }
        break;
    case Rgb:
        if (depth == 8 && !m_keyed) {
            int x = 0;
#if defined(__x86_64__) || defined(__i386__)
            if (haveSsse3)
                x = rgbToPixelsSsse3(row, out, width);
#endif
            for (; x < width; ++x)
                out[x] = pixel(255, row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        } else if (depth == 8)
            for (int x = 0; x < width; ++x) {
                const uchar *p = row + 3 * x;
                const bool clear = p[0] == m_key[0] && p[1] == m_key[1] && p[2] == m_key[2];
                out[x] = pixel(clear ? 0 : 255, p[0], p[1], p[2]);
            }
        else
            for (int x = 0; x < width; ++x) {
                const uchar *p = row + 6 * x;
                const quint32 r = sample16(p), g = sample16(p + 2), b = sample16(p + 4);
                const bool clear = m_keyed && r == m_key[0] && g == m_key[1] && b == m_key[2];
                out[x] = pixel(clear ? 0 : 255, to8(r), to8(g), to8(b));
            }
        break;
    case Indexed:
        if (depth == 8)
            for (int x = 0; x < width; ++x)
                out[x] = m_palette[row[x]];
        else
            for (int x = 0; x < width; ++x)
                out[x] = m_palette[packedSample(row, x, depth)];
        break;
    case GreyAlpha:
        if (depth == 8)
            for (int x = 0; x < width; ++x)
                out[x] = pixel(row[2 * x + 1], row[2 * x], row[2 * x], row[2 * x]);
        else
            for (int x = 0; x < width; ++x) {
                const quint32 g = to8(sample16(row + 4 * x));
                out[x] = pixel(to8(sample16(row + 4 * x + 2)), g, g, g);
            }
        break;
    case Rgba:
        if (depth == 8)
            for (int x = 0; x < width; ++x) {
                // R G B A in memory, A B G R as a little-endian word: swap R and B.
                quint32 v;
                std::memcpy(&v, row + 4 * x, 4);
                out[x] = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
            }
        else
            for (int x = 0; x < width; ++x) {
                const uchar *p = row + 8 * x;
                out[x] = pixel(to8(sample16(p + 6)), to8(sample16(p)), to8(sample16(p + 2)), to8(sample16(p + 4)));
            }
        break;
    default:
        break;
    }
}

void RowConverter::greyLow(const uchar *row, quint32 *out, int width, int depth) const
{
    const quint32 scale = 255 / ((1u << depth) - 1); // 255, 85, 17: exact for 1, 2, 4 bits
    for (int x = 0; x < width; ++x) {
        const quint32 v = packedSample(row, x, depth);
        const quint32 g = v * scale;
        out[x] = pixel(m_keyed && v == m_key[0] ? 0 : 255, g, g, g);
    }
}

// Each pass is a small picture of its own, with its own first row (against zeros); its pixels are
// converted into a row of their own, then put in their places.
bool unfilterPasses(
    const Layout &layout, const RowConverter &converter, const uchar *rows, uchar *picture, quint64 pictureStride)
{
    const int bpp = std::max(1, layout.channels() * layout.bitDepth / 8);
    for (const Pass &pass : Adam7) {
        const quint64 columns = pass.columns(layout.width);
        const quint64 passRows = pass.rows(layout.height);
        if (columns == 0 || passRows == 0)
            continue; // a pass with no pixels has no rows in the stream either
        const quint64 rowBytes = (columns * quint64(layout.channels()) * quint64(layout.bitDepth) + 7) / 8;
        std::vector<uchar> current(rowBytes), prior(rowBytes, 0);
        std::vector<quint32> pixels(columns);
        for (quint64 r = 0; r < passRows; ++r, rows += rowBytes + 1) {
            std::memcpy(current.data(), rows + 1, rowBytes);
            if (!unfilterRow(rows[0], current.data(), prior.data(), rowBytes, bpp))
                return false;
            converter.convert(current.data(), pixels.data(), int(columns));
            auto *line = reinterpret_cast<quint32 *>(picture + (pass.y0 + r * pass.dy) * pictureStride);
            for (quint64 i = 0; i < columns; ++i)
                line[pass.x0 + i * pass.dx] = pixels[i];
            current.swap(prior);
        }
    }
    return true;
}

namespace {

// The image data inflated into `rows`, exactly `total` bytes of it, or the cause.
Cause inflateRows(Bytes file, const Layout &layout, uchar *rows, quint64 total)
{
    // libdeflate wants the stream whole: borrowed when it is one IDAT, else joined once.
    // The joined stream's buffer is the thread's from picture to picture (most writers cut
    // the stream into IDATs of 8 to 64 KiB): a fresh one each time is as many page faults.
    // One of more than KeptJoinBytes is let go after.
    const std::vector<Bytes> pieces = imageDataOf(file, layout);
    thread_local std::vector<uchar> joined;
    struct Release
    {
        ~Release()
        {
            if (joined.capacity() > KeptJoinBytes)
                std::vector<uchar>().swap(joined);
        }
    } release;
    Bytes stream = pieces.size() == 1 ? pieces.front() : Bytes{};
    if (pieces.size() > 1) {
        joined.clear();
        joined.reserve(layout.imageDataSize);
        for (const Bytes &chunk : pieces)
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        stream = joined;
    }
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(libdeflate_alloc_decompressor());
    if (!inflater)
        return causes::outOfMemory();
    // The usual stream (the rows exactly, its check right, then its end) in one call. Any other
    // (more data after the rows, a wrong or missing check, a fault past the rows) is read by the
    // streaming inflater, which stops at the rows' last byte, as the band reader does.
    size_t made = 0;
    const libdeflate_result result
        = libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), rows, total, nullptr, &made);
    if (result == LIBDEFLATE_SUCCESS && made < total)
        return causes::damaged();
    if (result != LIBDEFLATE_SUCCESS && !inflateImageData(pieces, rows, total))
        return causes::damaged();
    return {};
}

// Rows are copied out, unfiltered against the one before (two at a time where both are Paeth)
// and converted while they are in the cache; the row before the first is zeros.
bool unfilterRows(
    const Layout &layout, const RowConverter &converter, const uchar *rows, uchar *picture, quint64 pictureStride)
{
    const quint64 rowBytes = layout.rowBytes();
    const quint64 stride = rowBytes + 1;
    const int bpp = layout.bytesPerPixel();
    std::vector<uchar> buffers(3 * rowBytes, 0);
    uchar *prior = buffers.data();
    uchar *first = prior + rowBytes;
    uchar *second = first + rowBytes;
    const auto convertRow = [&](quint32 y, const uchar *row) {
        converter.convert(row, reinterpret_cast<quint32 *>(picture + quint64(y) * pictureStride), int(layout.width));
    };
    for (quint32 y = 0; y < layout.height;) {
        const uchar *line = rows + quint64(y) * stride;
        std::memcpy(first, line + 1, rowBytes);
        if (y + 1 < layout.height) {
            std::memcpy(second, line + stride + 1, rowBytes);
            if (!unfilterRowPair(line[0], first, line[stride], second, prior, rowBytes, bpp))
                return false;
            convertRow(y, first);
            convertRow(y + 1, second);
            std::swap(prior, second);
            y += 2;
        } else {
            if (!unfilterRow(line[0], first, prior, rowBytes, bpp))
                return false;
            convertRow(y, first);
            y += 1;
        }
    }
    return true;
}

// The filtered rows inflated into `rows`, then unfiltered and converted into the picture.
Cause decodeRows(Bytes file, const Layout &layout, uchar *rows, uchar *picture, quint64 pictureStride)
{
    if (Cause failed = inflateRows(file, layout, rows, layout.inflatedSize()); !failed.isEmpty())
        return failed;
    const RowConverter converter(layout);
    const bool unfiltered = layout.interlaced ? unfilterPasses(layout, converter, rows, picture, pictureStride)
                                              : unfilterRows(layout, converter, rows, picture, pictureStride);
    return unfiltered ? Cause() : causes::damaged();
}

// Runs decode() while a helper of the work pool has the buffer's pages populated (content
// untouched): faulting in a few hundred megabytes of fresh pages costs the kernel about as long as
// the inflating. A small buffer is left to fault in as written, and so is one whose decode ended
// before any helper was free to start on it.
template <class Decode>
void decodeWhilePopulating(uchar *buffer, std::size_t size, const Decode &decode)
{
    if (size < PopulateAhead) {
        decode();
        return;
    }
    std::atomic<bool> decoded{false};
    parallelFor(
        2,
        [&](int task) {
            if (task == 0) {
                decode();
                decoded.store(true, std::memory_order_relaxed);
            } else if (!decoded.load(std::memory_order_relaxed)) {
                populatePages(buffer, size);
            }
        },
        1);
}

} // namespace

ReadResult decodeFast(Bytes file, const Layout &layout)
{
    const quint64 total = layout.inflatedSize();
    const quint64 pictureStride = quint64(layout.width) * 4;
    const quint64 pictureBytes = pictureStride * layout.height;
    // Where the filtered rows are no larger than the picture (8-bit kinds), they are inflated into
    // the tail of the picture's own buffer, a little longer where need be: row y's pixels then end
    // at or before row y + 1's filtered bytes begin, so converting a row never overwrites one not
    // yet read, and the picture's memory is all the decode needs.
    const bool intoPicture = layout.rowsFitInPicture();
    const quint64 bufferBytes = intoPicture ? std::max(total, pictureBytes) : pictureBytes;
    const QImage::Format format = layout.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const PictureBuffer memory = pictureBuffer(layout.width, layout.height, format, bufferBytes);
    auto *buffer = memory.data;
    if (!buffer)
        return {{}, causes::outOfMemory()};
    QImage image(
        buffer, int(layout.width), int(layout.height), qsizetype(pictureStride), format, memory.cleanup, memory.info);
    if (image.isNull()) {
        memory.cleanup(memory.info);
        return {{}, causes::outOfMemory()};
    }
    std::unique_ptr<uchar[]> apart;
    if (!intoPicture) {
        apart.reset(new (std::nothrow) uchar[total]);
        if (!apart)
            return {{}, causes::outOfMemory()};
    }
    uchar *rows = intoPicture ? buffer + (bufferBytes - total) : apart.get();
    Cause failed;
    decodeWhilePopulating(buffer, bufferBytes, [&] { failed = decodeRows(file, layout, rows, buffer, pictureStride); });
    if (!failed.isEmpty())
        return {{}, failed};
    return {toStoredForm(std::move(image)), {}};
}

ReadResult decodeStreamed(Bytes file, const Layout &layout)
{
    QImage image(
        int(layout.width), int(layout.height), layout.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    const std::vector<Bytes> pieces = imageDataOf(file, layout);
    ImageDataInflater inflater;
    std::size_t next = 0;
    // Exactly `size` bytes of the stream, or false.
    const auto fill = [&](uchar *out, std::size_t size) {
        for (std::size_t made = 0;;) {
            made += inflater.inflate(out + made, size - made);
            if (made == size)
                return true;
            if (inflater.failed() || next == pieces.size())
                return false;
            inflater.give(pieces[next].data(), pieces[next].size());
            ++next;
        }
    };
    const RowConverter converter(layout);
    const int bpp = layout.bytesPerPixel();
    static constexpr Pass Whole{0, 0, 1, 1};
    const std::span<const Pass> passes
        = layout.interlaced ? std::span<const Pass>(Adam7) : std::span<const Pass>(&Whole, 1);
    try {
        for (const Pass &pass : passes) {
            const quint64 columns = pass.columns(layout.width);
            const quint64 rows = pass.rows(layout.height);
            if (columns == 0 || rows == 0)
                continue;
            const std::size_t rowBytes
                = std::size_t((columns * quint64(layout.channels()) * quint64(layout.bitDepth) + 7) / 8);
            std::vector<uchar> line(rowBytes + 1), prior(rowBytes, 0);
            std::vector<quint32> pixels(layout.interlaced ? columns : 0);
            for (quint64 r = 0; r < rows; ++r) {
                if (!fill(line.data(), line.size())
                    || !unfilterRow(line[0], line.data() + 1, prior.data(), rowBytes, bpp))
                    return {{}, causes::damaged()};
                auto *out = reinterpret_cast<quint32 *>(image.scanLine(int(pass.y0 + r * pass.dy)));
                if (!layout.interlaced) {
                    converter.convert(line.data() + 1, out, int(columns));
                } else {
                    converter.convert(line.data() + 1, pixels.data(), int(columns));
                    for (quint64 i = 0; i < columns; ++i)
                        out[pass.x0 + i * pass.dx] = pixels[i];
                }
                std::memcpy(prior.data(), line.data() + 1, rowBytes);
            }
        }
    } catch (const std::bad_alloc &) {
        return {{}, causes::outOfMemory()};
    }
    return {toStoredForm(std::move(image)), {}};
}

} // namespace picunite::imagefiles::png
