#include "png/pngwrite.h"

#include <QtEndian>

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace picunite::imagefiles {

namespace {

// The level follows the chunk's content, judged by the mean cost of its filtered bytes (known
// once they are filtered, and the same whatever the threads). On busy content (noise, photographs:
// a mean of 3 to 6) level 1 stays within 1 to 10 per cent of zlib's level 6, Pillow's default, at
// well under half its time. Smooth content (a mean under 1: gradients, flat areas, drawings) is
// where the long matches of level 6 pay, up to three times smaller, and there they are cheap.
constexpr int BusyLevel = 1;
constexpr int SmoothLevel = 6;
constexpr double SmoothCost = 1.0;
constexpr qint64 ChunkBytes = 1 << 20;
constexpr int Window = 32 * 1024;

void putChunk(std::vector<uchar> &out, const char type[4], const uchar *data, quint32 size)
{
    const std::size_t at = out.size();
    out.resize(at + 12 + size);
    uchar *p = out.data() + at;
    qToBigEndian(size, p);
    std::memcpy(p + 4, type, 4);
    if (size)
        std::memcpy(p + 8, data, size);
    qToBigEndian(quint32(crc32(0, p + 4, 4 + size)), p + 8 + size);
}

void packRow(const quint32 *in, int width, bool alpha, uchar *out)
{
    if (alpha) {
        for (int x = 0; x < width; ++x, out += 4) {
            const quint32 p = in[x];
            out[0] = uchar(p >> 16);
            out[1] = uchar(p >> 8);
            out[2] = uchar(p);
            out[3] = uchar(p >> 24);
        }
    } else {
        for (int x = 0; x < width; ++x, out += 3) {
            const quint32 p = in[x];
            out[0] = uchar(p >> 16);
            out[1] = uchar(p >> 8);
            out[2] = uchar(p);
        }
    }
}

// The filter types of PNG, as bytes before each row.
enum Filter : uchar { None, Sub, Up, Average, Paeth };

// One filtered byte at `i`; `a` the byte `bpp` to the left (0 before the row), `up` above it, `c`
// above and left. Paeth's choice as the PNG standard states it.
inline uchar filtered(Filter f, int x, int a, int up, int c)
{
    switch (f) {
    case None:
        return uchar(x);
    case Sub:
        return uchar(x - a);
    case Up:
        return uchar(x - up);
    case Average:
        return uchar(x - ((a + up) >> 1));
    case Paeth: {
        const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
        return uchar(x - ((pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c)));
    }
    }
    return 0;
}

// The filtered bytes read as signed, summed: the usual measure of how well a filter did.
inline unsigned magnitude(uchar v)
{
    return v < 128 ? v : 256u - v;
}

#if defined(__SSE2__)
inline __m128i magnitudes(__m128i f)
{
    return _mm_min_epu8(f, _mm_sub_epi8(_mm_setzero_si128(), f)); // min(v, 256 - v)
}

inline __m128i widen(__m128i v, bool high)
{
    return high ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

inline __m128i abs16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction for 8 bytes widened to 16 bits.
inline __m128i paeth8(__m128i a, __m128i up, __m128i c)
{
    const __m128i pa = abs16(_mm_sub_epi16(up, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(up, c), _mm_sub_epi16(a, c)));
    // a where pa <= pb and pa <= pc; else up where pb <= pc; else c
    const __m128i takeA
        = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
    const __m128i takeUp = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
    const __m128i upOrC = _mm_or_si128(_mm_and_si128(takeUp, up), _mm_andnot_si128(takeUp, c));
    return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, upOrC));
}

inline __m128i filtered16(Filter f, const uchar *raw, const uchar *prior, std::size_t i, std::size_t b)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i - b));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
    switch (f) {
    case None:
        return x;
    case Sub:
        return _mm_sub_epi8(x, a);
    case Up:
        return _mm_sub_epi8(x, up);
    case Average: { // floor((a + up) / 2): the rounded-up average less the odd bit
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, up), _mm_and_si128(_mm_xor_si128(a, up), _mm_set1_epi8(1)));
        return _mm_sub_epi8(x, mean);
    }
    case Paeth: {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i - b));
        const __m128i low = paeth8(widen(a, false), widen(up, false), widen(c, false));
        const __m128i high = paeth8(widen(a, true), widen(up, true), widen(c, true));
        return _mm_sub_epi8(x, _mm_packus_epi16(low, high));
    }
    }
    return x;
}
#endif

// Filters a row of `n` bytes by `f` into `out`, giving the cost; stops as soon as the cost passes
// `limit` (the filter cannot be the least then), giving a cost above it.
quint64 filterBy(
    Filter f, const uchar *raw, const uchar *prior, std::size_t n, std::size_t b, uchar *out, quint64 limit)
{
    quint64 sum = 0;
    std::size_t i = 0;
    for (; i < b && i < n; ++i) {
        out[i] = filtered(f, raw[i], 0, prior[i], 0);
        sum += magnitude(out[i]);
    }
#if defined(__SSE2__)
    constexpr std::size_t Block = 1024; // bytes between looks at the limit
    while (i + 16 <= n) {
        const std::size_t end = std::min(n - (n - i) % 16, i + Block);
        __m128i total = _mm_setzero_si128();
        for (; i < end; i += 16) {
            const __m128i v = filtered16(f, raw, prior, i, b);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
            total = _mm_add_epi64(total, _mm_sad_epu8(magnitudes(v), _mm_setzero_si128()));
        }
        sum += quint64(_mm_cvtsi128_si64(total)) + quint64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
        if (sum > limit)
            return sum;
    }
#endif
    for (; i < n; ++i) {
        out[i] = filtered(f, raw[i], raw[i - b], prior[i], prior[i - b]);
        sum += magnitude(out[i]);
    }
    return sum;
}

// One filtered row (its filter byte first) from the packed row and the one above it; `scratch`
// holds 2 n bytes. The first filter of least cost wins, as every filter were summed in full.
quint64 filterRow(const uchar *raw, const uchar *prior, std::size_t n, int bpp, uchar *out, uchar *scratch)
{
    const std::size_t b = std::size_t(bpp);
    uchar *best = out + 1;
    uchar *trial = scratch;
    Filter bestFilter = None;
    quint64 bestCost = filterBy(None, raw, prior, n, b, best, std::numeric_limits<quint64>::max());
    for (Filter f : {Sub, Up, Average, Paeth}) {
        const quint64 cost = filterBy(f, raw, prior, n, b, trial, bestCost);
        if (cost < bestCost) {
            bestCost = cost;
            bestFilter = f;
            std::swap(best, trial);
        }
    }
    out[0] = bestFilter;
    if (best != out + 1)
        std::memcpy(out + 1, best, n);
    return bestCost;
}

} // namespace

struct PngEncoder::Chunk
{
    qint64 firstRow = 0; // picture row of the first row this chunk encodes
    int rows = 0;
    int context = 0; // rows before firstRow held for the dictionary and the first filter
    bool last = false;
    const uchar *base = nullptr; // the first context row
    qsizetype stride = 0;
    std::vector<quint32> owned; // the rows, when copied from the caller

    std::vector<uchar> out; // the IDAT chunks, ready to write
    quint32 adler = 1;
    qint64 filteredBytes = 0;
    bool done = false;
};

namespace {

using Chunk = PngEncoder::Chunk;

// What one worker reuses from chunk to chunk.
struct Workspace
{
    std::vector<uchar> prior, raw, scratch, filtered, filteredRow, dictionary, data;
};

void encodeChunk(Chunk &chunk, int width, bool alpha, Workspace &w)
{
    const int bpp = alpha ? 4 : 3;
    const std::size_t n = std::size_t(width) * std::size_t(bpp);
    w.prior.assign(n, 0);
    w.raw.resize(n);
    w.scratch.resize(n);
    w.filteredRow.resize(n + 1);
    w.filtered.resize(std::size_t(chunk.rows) * (n + 1));
    w.dictionary.clear();

    auto rowAt = [&](int i) { return reinterpret_cast<const quint32 *>(chunk.base + chunk.stride * i); };
    // Row 0 of the picture has zeros above it; a chunk further down re-filters the rows before
    // it, which gives the same bytes the chunk above wrote, so its dictionary is exact.
    int i = 0;
    if (chunk.firstRow - chunk.context > 0) {
        packRow(rowAt(0), width, alpha, w.prior.data());
        i = 1;
    }
    for (; i < chunk.context; ++i) {
        packRow(rowAt(i), width, alpha, w.raw.data());
        filterRow(w.raw.data(), w.prior.data(), n, bpp, w.filteredRow.data(), w.scratch.data());
        w.dictionary.insert(w.dictionary.end(), w.filteredRow.begin(), w.filteredRow.end());
        std::swap(w.raw, w.prior);
    }
    quint64 cost = 0;
    for (int r = 0; r < chunk.rows; ++r) {
        packRow(rowAt(chunk.context + r), width, alpha, w.raw.data());
        cost += filterRow(
            w.raw.data(), w.prior.data(), n, bpp, w.filtered.data() + std::size_t(r) * (n + 1), w.scratch.data());
        std::swap(w.raw, w.prior);
    }

    z_stream z{};
    const bool smooth = double(cost) < SmoothCost * double(w.filtered.size());
    deflateInit2(&z, smooth ? SmoothLevel : BusyLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::size_t keep = std::min<std::size_t>(w.dictionary.size(), Window);
    if (keep)
        deflateSetDictionary(&z, w.dictionary.data() + w.dictionary.size() - keep, uInt(keep));

    const bool first = chunk.firstRow == 0;
    w.data.resize(std::max<std::size_t>(w.data.size(), deflateBound(&z, uLong(w.filtered.size())) + 64));
    std::size_t used = 0;
    if (first) { // the zlib header: deflate, 32 KiB window, check bits
        w.data[0] = 0x78;
        w.data[1] = 0x01;
        used = 2;
    }
    // zlib counts in 32 bits; a chunk of one very wide row can pass that.
    std::size_t offered = 0;
    for (;;) {
        const std::size_t step = std::min<std::size_t>(w.filtered.size() - offered, 1u << 30);
        z.next_in = w.filtered.data() + offered;
        z.avail_in = uInt(step);
        offered += step;
        const bool end = offered == w.filtered.size();
        for (;;) {
            if (w.data.size() - used < 64)
                w.data.resize(w.data.size() * 2);
            z.next_out = w.data.data() + used;
            z.avail_out = uInt(std::min<std::size_t>(w.data.size() - used, 1u << 30));
            const uInt before = z.avail_out;
            deflate(&z, end ? (chunk.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
            used += before - z.avail_out;
            if (z.avail_in == 0 && z.avail_out != 0)
                break;
        }
        if (end)
            break;
    }
    deflateEnd(&z);

    chunk.adler = quint32(adler32_z(1, w.filtered.data(), w.filtered.size()));
    chunk.filteredBytes = qint64(w.filtered.size());
    chunk.out.clear();
    // An IDAT chunk holds up to 2^31 - 1 bytes.
    for (std::size_t at = 0; at < used;) {
        const std::size_t part = std::min<std::size_t>(used - at, 0x7FFFFFFFu);
        putChunk(chunk.out, "IDAT", w.data.data() + at, quint32(part));
        at += part;
    }
}

int contextRowsFor(int width, bool alpha)
{
    const qint64 rowBytes = qint64(width) * (alpha ? 4 : 3) + 1;
    return int((Window + rowBytes - 1) / rowBytes) + 1;
}

int chunkRowsFor(int width, bool alpha)
{
    const qint64 rowBytes = qint64(width) * (alpha ? 4 : 3) + 1;
    return int(std::clamp<qint64>(ChunkBytes / rowBytes, 1, 1 << 20));
}

} // namespace

struct PngEncoder::Pool
{
    std::mutex mutex;
    std::condition_variable wake; // a job came, or the end
    std::condition_variable finished; // a job is done
    std::deque<std::shared_ptr<Chunk>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

PngEncoder::PngEncoder(
    Sink &sink, int width, qint64 height, bool alpha, int threads, int dotsPerMeterX, int dotsPerMeterY)
    : m_sink(sink)
    , m_width(width)
    , m_height(height)
    , m_alpha(alpha)
    , m_threads(std::max(1, threads))
    , m_chunkRows(chunkRowsFor(width, alpha))
    , m_contextRows(contextRowsFor(width, alpha))
    , m_dpmX(dotsPerMeterX)
    , m_dpmY(dotsPerMeterY)
    , m_pool(std::make_unique<Pool>())
{
    m_ok = fitsPng(width, height);
    for (int i = 0; i < m_threads; ++i)
        m_pool->threads.emplace_back([this] {
            Workspace workspace;
            std::unique_lock lock(m_pool->mutex);
            for (;;) {
                m_pool->wake.wait(lock, [&] { return m_pool->stopping || !m_pool->jobs.empty(); });
                if (m_pool->jobs.empty())
                    return;
                std::shared_ptr<Chunk> chunk = std::move(m_pool->jobs.front());
                m_pool->jobs.pop_front();
                lock.unlock();
                encodeChunk(*chunk, m_width, m_alpha, workspace);
                lock.lock();
                chunk->done = true;
                m_pool->finished.notify_all();
            }
        });
}

PngEncoder::~PngEncoder()
{
    {
        const std::lock_guard lock(m_pool->mutex);
        m_pool->stopping = true;
    }
    m_pool->wake.notify_all();
    for (std::thread &t : m_pool->threads)
        t.join();
}

void PngEncoder::startChunk()
{
    std::shared_ptr<Chunk> chunk;
    if (!m_free.empty()) {
        chunk = std::move(m_free.back());
        m_free.pop_back();
    } else {
        chunk = std::make_shared<Chunk>();
    }
    chunk->firstRow = m_rowsIn;
    chunk->rows = 0;
    chunk->done = false;
    chunk->last = false;
    chunk->context = int(std::min<qint64>(m_contextRows, m_rowsIn));
    chunk->stride = qsizetype(m_width) * qsizetype(sizeof(quint32));
    chunk->owned.resize(std::size_t(m_width) * std::size_t(chunk->context + m_chunkRows));
    if (chunk->context > 0) {
        // The last rows of the chunk before, which its worker only reads.
        const Chunk &before = *m_current;
        const int from = before.context + before.rows - chunk->context;
        std::memcpy(chunk->owned.data(), before.base + before.stride * from,
            std::size_t(chunk->stride) * std::size_t(chunk->context));
    }
    chunk->base = reinterpret_cast<const uchar *>(chunk->owned.data());
    m_current = std::move(chunk);
}

bool PngEncoder::dispatch(std::shared_ptr<Chunk> chunk)
{
    chunk->last = chunk->firstRow + chunk->rows == m_height;
    {
        const std::lock_guard lock(m_pool->mutex);
        m_pool->jobs.push_back(chunk);
    }
    m_pool->wake.notify_one();
    m_pending.push_back(std::move(chunk));
    return drain(std::size_t(m_threads) + 1);
}

bool PngEncoder::drain(std::size_t keep)
{
    while (m_pending.size() > keep) {
        std::shared_ptr<Chunk> done = std::move(m_pending.front());
        m_pending.pop_front();
        {
            std::unique_lock lock(m_pool->mutex);
            m_pool->finished.wait(lock, [&] { return done->done; });
        }
        m_adler = quint32(adler32_combine(m_adler, done->adler, z_off_t(done->filteredBytes)));
        if (m_ok && !m_sink.write(done->out.data(), done->out.size()))
            m_ok = false;
        if (!done->owned.empty())
            m_free.push_back(std::move(done));
    }
    return m_ok;
}

bool PngEncoder::writeHeader()
{
    if (m_headerWritten)
        return m_ok;
    m_headerWritten = true;
    std::vector<uchar> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uchar ihdr[13] = {};
    qToBigEndian(quint32(m_width), ihdr);
    qToBigEndian(quint32(m_height), ihdr + 4);
    ihdr[8] = 8;
    ihdr[9] = m_alpha ? 6 : 2;
    putChunk(head, "IHDR", ihdr, sizeof ihdr);
    if (m_dpmX > 0 && m_dpmY > 0) {
        uchar phys[9] = {};
        qToBigEndian(quint32(m_dpmX), phys);
        qToBigEndian(quint32(m_dpmY), phys + 4);
        phys[8] = 1; // per metre
        putChunk(head, "pHYs", phys, sizeof phys);
    }
    return m_ok = m_ok && m_sink.write(head.data(), head.size());
}

bool PngEncoder::addRows(const quint32 *rows, qsizetype stride, int count)
{
    if (!writeHeader())
        return false;
    if (count < 0 || m_rowsIn + count > m_height)
        return m_ok = false;
    const uchar *in = reinterpret_cast<const uchar *>(rows);
    while (count > 0) {
        if (!m_current)
            startChunk();
        Chunk &chunk = *m_current;
        const int take = std::min(count, m_chunkRows - chunk.rows);
        auto *to = reinterpret_cast<uchar *>(chunk.owned.data()) + chunk.stride * (chunk.context + chunk.rows);
        for (int r = 0; r < take; ++r)
            std::memcpy(to + chunk.stride * r, in + stride * r, std::size_t(chunk.stride));
        chunk.rows += take;
        m_rowsIn += take;
        in += stride * take;
        count -= take;
        if (chunk.rows == m_chunkRows || m_rowsIn == m_height) {
            std::shared_ptr<Chunk> full = m_current;
            if (m_rowsIn < m_height)
                startChunk(); // copies its context from `full` before a worker has it
            else
                m_current.reset();
            if (!dispatch(std::move(full)))
                return false;
        }
    }
    return m_ok;
}

bool PngEncoder::addImage(const QImage &image)
{
    if (!writeHeader())
        return false;
    if (m_rowsIn != 0 || image.height() != m_height || image.width() != m_width)
        return m_ok = false;
    for (qint64 y = 0; y < m_height; y += m_chunkRows) {
        auto chunk = std::make_shared<Chunk>();
        chunk->firstRow = y;
        chunk->rows = int(std::min<qint64>(m_chunkRows, m_height - y));
        chunk->context = int(std::min<qint64>(m_contextRows, y));
        chunk->base = image.constScanLine(int(y - chunk->context));
        chunk->stride = image.bytesPerLine();
        m_rowsIn += chunk->rows;
        if (!dispatch(std::move(chunk)))
            return false;
    }
    return m_ok;
}

bool PngEncoder::finish()
{
    if (!m_ok || m_rowsIn != m_height)
        return m_ok = false;
    drain(0);
    if (!m_ok)
        return false;
    std::vector<uchar> tail;
    uchar check[4];
    qToBigEndian(m_adler, check);
    putChunk(tail, "IDAT", check, 4);
    putChunk(tail, "IEND", nullptr, 0);
    return m_ok = m_sink.write(tail.data(), tail.size());
}

bool fitsPng(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF;
}

bool writePng(const QImage &image, Sink &sink, int threads)
{
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        return false;
    PngEncoder encoder(sink, image.width(), image.height(), image.format() == QImage::Format_ARGB32, threads,
        image.dotsPerMeterX(), image.dotsPerMeterY());
    return encoder.addImage(image) && encoder.finish();
}

} // namespace picunite::imagefiles
