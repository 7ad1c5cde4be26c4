#include "imagefiles/png/pngwrite.h"

#include "imagefiles/png/pngdeflate.h"
#include "imagefiles/png/pngfilter.h"

#include <QtEndian>

#include "base/workpool.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

// PICUNITE_SCALAR_KERNELS builds the plain loops alone, for the tests to reach them.
#if defined(__SSE2__) && !defined(PICUNITE_SCALAR_KERNELS)
#define PNGWRITE_SSE2 1
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace picunite::imagefiles {

namespace {

constexpr qint64 ChunkBytes = 256 * 1024;
// A picture of at most this much filtered data is one chunk, encoded on the calling thread: as a
// single stream it needs no dictionaries (the rows before each chunk filtered again and hashed
// again), one trial instead of one a chunk (an eighth more data compressed), and no hand-over
// between threads. Where many pictures are written at once, as a job list does, those were the
// cost of a small picture beyond its deflating; a lone one takes a few milliseconds longer.
constexpr qint64 OneChunkBytes = 4 << 20;
constexpr int Window = 32 * 1024;
// Rows wider than this give no dictionary to the chunk after them: a whole row would have to be
// held and filtered again for its last 32 KiB.
constexpr qint64 DictionaryRowBytes = 1 << 20;
// addRows gathers at most this much (and at least a chunk) before encoding.
constexpr qint64 BatchBytes = 16 << 20;
// The trial: the first SampleBytes of SampleRows rows spread over the chunk, filtered and
// compressed by igzip. A sample that shrinks by less than 3 % is noise: stored. One that shrinks
// to under 5 % is smooth: zlib. Chunks under SmallChunk bytes are not worth a trial: zlib.
constexpr std::size_t SampleBytes = 8 * 1024;
constexpr int SampleRows = 4;
constexpr double StoredRatio = 0.97;
constexpr double SmoothRatio = 0.05;
constexpr qint64 SmallChunk = 16 * 1024;
constexpr int FastLevel = 2; // igzip's
constexpr int SmoothLevel = 6; // zlib's
// A smooth picture of one chunk, wanting no dictionary: libdeflate's level 7, a quarter faster
// than zlib's 6 on gradients and a few per cent smaller. zlib stays for the chunks of larger
// pictures, which start from the data before them (libdeflate takes no dictionary).
constexpr int WholeSmoothLevel = 7; // libdeflate's

enum Packing : int { Stored, Fast, Smooth };

// The compressors' levels for a chunk of each packing.
struct Levels
{
    int fast = FastLevel; // igzip's
    int smooth = SmoothLevel; // zlib's
    int whole = WholeSmoothLevel; // libdeflate's
};

} // namespace

void appendPngChunk(std::vector<uchar> &out, const char type[4], const uchar *data, quint32 size)
{
    const std::size_t at = out.size();
    out.resize(at + 12 + size);
    uchar *p = out.data() + at;
    qToBigEndian(size, p);
    std::memcpy(p + 4, type, 4);
    if (size)
        std::memcpy(p + 8, data, size);
    qToBigEndian(quint32(libdeflate_crc32(0, p + 4, 4 + std::size_t(size))), p + 8 + size);
}

namespace {

using png::filterRow;
using png::igzip;
using png::packRow;
using png::storedBlocks;
using png::wholeDeflate;
using png::zlibDeflate;

void putChunk(std::vector<uchar> &out, const char type[4], const uchar *data, quint32 size)
{
    appendPngChunk(out, type, data, size);
}

// What one thread reuses from chunk to chunk.
struct Workspace
{
    std::vector<uchar> prior, raw, filtered, filteredRow, dictionary, sample, data;
    png::Compressors compressors;
};

Workspace &workspace()
{
    thread_local Workspace w;
    return w;
}

// Row r of the picture, for the rows at hand.
struct Rows
{
    const uchar *base;
    qsizetype stride;
    qint64 from; // the picture row at `base`
    int width;
    bool alpha;

    const quint32 *row(qint64 r) const { return reinterpret_cast<const quint32 *>(base + stride * (r - from)); }
    int bpp() const { return alpha ? 4 : 3; }
    std::size_t bytes() const { return std::size_t(width) * std::size_t(bpp()); }
};

// The filtered bytes of rows [first, end) appended to `out`, as a chunk of `packing` writes them:
// stored chunks unfiltered (filter byte 0), the others filtered per row.
void filterRows(const Rows &rows, qint64 first, qint64 end, Packing packing, std::vector<uchar> &out, Workspace &w)
{
    const std::size_t n = rows.bytes();
    if (packing != Stored) { // stored rows are packed straight into place
        w.prior.assign(n, 0);
        w.raw.resize(n);
        if (first > 0)
            packRow(rows.row(first - 1), rows.width, rows.alpha, w.prior.data());
    }
    std::size_t at = out.size();
    out.resize(at + std::size_t(end - first) * (n + 1));
    for (qint64 r = first; r < end; ++r, at += n + 1) {
        if (packing == Stored) {
            out[at] = 0;
            packRow(rows.row(r), rows.width, rows.alpha, out.data() + at + 1);
            continue;
        }
        packRow(rows.row(r), rows.width, rows.alpha, w.raw.data());
        filterRow(w.raw.data(), w.prior.data(), n, rows.bpp(), out.data() + at);
        std::swap(w.raw, w.prior);
    }
}

Packing trial(const Rows &rows, qint64 first, qint64 end, Workspace &w)
{
    const std::size_t n = rows.bytes();
    if (qint64(n + 1) * (end - first) < SmallChunk)
        return Smooth;
    const std::size_t take = std::min(n, SampleBytes);
    const int pixels = int((take + std::size_t(rows.bpp()) - 1) / std::size_t(rows.bpp()));
    w.prior.resize(std::size_t(pixels) * 4);
    w.raw.resize(std::size_t(pixels) * 4);
    w.filteredRow.resize(take + 1);
    w.sample.clear();
    qint64 last = -1;
    for (int k = 0; k < SampleRows; ++k) {
        const qint64 r = first + (end - first) * k / SampleRows;
        if (r == last)
            continue;
        last = r;
        if (r > 0)
            packRow(rows.row(r - 1), pixels, rows.alpha, w.prior.data());
        else
            std::fill(w.prior.begin(), w.prior.end(), uchar(0));
        packRow(rows.row(r), pixels, rows.alpha, w.raw.data());
        filterRow(w.raw.data(), w.prior.data(), take, rows.bpp(), w.filteredRow.data());
        w.sample.insert(w.sample.end(), w.filteredRow.begin(), w.filteredRow.end());
    }
    std::size_t used = 0;
    igzip(w.compressors, FastLevel, nullptr, 0, w.sample.data(), w.sample.size(), true, w.data, used);
    const double ratio = double(used) / double(w.sample.size());
    return ratio > StoredRatio ? Stored : ratio < SmoothRatio ? Smooth : Fast;
}

// The packing of every chunk at a level asked for (0 to 9); below 0, the trial's for each chunk.
// 0 stores, 1 and 2 are igzip's levels, 3 to 9 zlib's (libdeflate's for a picture of one chunk).
Packing packingFor(int level, const Rows &rows, qint64 first, qint64 end, Workspace &w)
{
    if (level < 0)
        return trial(rows, first, end, w);
    return level == 0 ? Stored : level <= 2 ? Fast : Smooth;
}

Levels levelsFor(int level)
{
    Levels levels;
    if (level >= 1 && level <= 2)
        levels.fast = level;
    if (level >= 3) {
        levels.smooth = std::min(level, 9);
        levels.whole = std::min(level, 9);
    }
    return levels;
}

struct Encoded
{
    std::vector<uchar> out; // the IDAT chunks, ready to write
    quint32 adler = 1;
    qint64 filteredBytes = 0;
};

// One chunk, rows [first, end), of `packing`; the chunk before it (if any) was of `before`.
void encodeChunk(const Rows &rows, qint64 first, qint64 end, Packing packing, Packing before, int contextRows,
    bool last, const Levels &levels, Encoded &encoded, Workspace &w)
{
    const std::size_t n = rows.bytes();
    // The dictionary: the last 32 KiB of the chunk before, filtered again as it was.
    w.dictionary.clear();
    if (first > 0 && qint64(n) <= DictionaryRowBytes)
        filterRows(rows, std::max<qint64>(0, first - (contextRows - 1)), first, before, w.dictionary, w);
    const std::size_t keep = std::min<std::size_t>(w.dictionary.size(), Window);
    const uchar *dictionary = w.dictionary.data() + w.dictionary.size() - keep;

    w.filtered.clear();
    filterRows(rows, first, end, packing, w.filtered, w);

    // The deflate data goes after room for an IDAT chunk's length and type, so that the common
    // case, one IDAT, is handed over whole, not copied.
    constexpr std::size_t Head = 8;
    std::size_t used = Head;
    w.data.resize(std::max(w.data.size(), w.filtered.size() + w.filtered.size() / 16 + 64 * 1024));
    if (first == 0) { // the zlib header: deflate, 32 KiB window, check bits
        w.data[Head] = 0x78;
        w.data[Head + 1] = 0x01;
        used += 2;
    }
    switch (packing) {
    case Stored:
        storedBlocks(w.filtered.data(), w.filtered.size(), last, w.data, used);
        break;
    case Fast:
        igzip(w.compressors, levels.fast, dictionary, keep, w.filtered.data(), w.filtered.size(), last, w.data, used);
        break;
    case Smooth:
        if (first == 0 && last) {
            wholeDeflate(w.compressors, levels.whole, w.filtered.data(), w.filtered.size(), w.data, used);
            break;
        }
        zlibDeflate(levels.smooth, dictionary, keep, w.filtered.data(), w.filtered.size(), last, w.data, used);
        break;
    }
    encoded.adler = quint32(libdeflate_adler32(1, w.filtered.data(), w.filtered.size()));
    encoded.filteredBytes = qint64(w.filtered.size());
    const std::size_t size = used - Head;
    if (size <= 0x7FFFFFFFu) {
        w.data.resize(used + 4);
        uchar *p = w.data.data();
        qToBigEndian(quint32(size), p);
        static constexpr uchar Idat[4] = {'I', 'D', 'A', 'T'};
        std::memcpy(p + 4, Idat, 4);
        qToBigEndian(quint32(libdeflate_crc32(0, p + 4, 4 + size)), p + used);
        encoded.out.clear();
        std::swap(encoded.out, w.data);
        return;
    }
    // An IDAT chunk holds up to 2^31 - 1 bytes.
    encoded.out.clear();
    encoded.out.reserve(size + 12 * (size / 0x7FFFFFFFu + 1));
    for (std::size_t at = Head; at < used;) {
        const std::size_t part = std::min<std::size_t>(used - at, 0x7FFFFFFFu);
        putChunk(encoded.out, "IDAT", w.data.data() + at, quint32(part));
        at += part;
    }
}

int contextRowsFor(int width, bool alpha)
{
    const qint64 rowBytes = qint64(width) * (alpha ? 4 : 3) + 1;
    if (rowBytes > DictionaryRowBytes)
        return 1; // the row above, for the first row's filter
    return int((Window + rowBytes - 1) / rowBytes) + 1;
}

int chunkRowsFor(int width, qint64 height, bool alpha)
{
    const qint64 rowBytes = qint64(width) * (alpha ? 4 : 3) + 1;
    if (width > 0 && height > 0 && rowBytes * height <= OneChunkBytes)
        return int(height);
    return int(std::clamp<qint64>(ChunkBytes / rowBytes, 1, 1 << 20));
}

int batchChunksFor(int width, qint64 height, int chunkRows, int threads)
{
    const qint64 chunkBytes = std::max<qint64>(1, qint64(width) * 4 * chunkRows);
    const qint64 pictureChunks = std::max<qint64>(1, (height + chunkRows - 1) / chunkRows);
    return int(std::clamp<qint64>(BatchBytes / chunkBytes, 1, std::min(2 * qint64(threads), pictureChunks)));
}

int threadsFor(int threads)
{
    return std::clamp(threads, 1, WorkPool::shared().concurrency());
}

} // namespace

PngEncoder::PngEncoder(
    Sink &sink, int width, qint64 height, bool alpha, int threads, int dotsPerMeterX, int dotsPerMeterY)
    : m_sink(sink)
    , m_width(width)
    , m_height(height)
    , m_alpha(alpha)
    , m_threads(threadsFor(threads))
    , m_chunkRows(chunkRowsFor(width, height, alpha))
    , m_contextRows(contextRowsFor(width, alpha))
    , m_batchChunks(batchChunksFor(width, height, m_chunkRows, m_threads))
    , m_dpmX(dotsPerMeterX)
    , m_dpmY(dotsPerMeterY)
{
    m_ok = fitsPng(width, height);
}

PngEncoder::~PngEncoder() = default;

bool PngEncoder::encode(const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count)
{
    const int chunks = int((count + m_chunkRows - 1) / m_chunkRows);
    if (chunks == 1) // a small picture: no thread but this one
        return encodeAlone(base, stride, from, first, count);
    return encodeSideBySide(base, stride, from, first, count, chunks);
}

bool PngEncoder::encodeAlone(const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count)
{
    const Rows rows{base, stride, from, m_width, m_alpha};
    try {
        const auto packing = packingFor(m_level, rows, first, first + count, workspace());
        Encoded encoded;
        encodeChunk(rows, first, first + count, packing, Packing(m_lastPacking), m_contextRows,
            first + count == m_height, levelsFor(m_level), encoded, workspace());
        m_adler = quint32(adler32_combine(m_adler, encoded.adler, z_off_t(encoded.filteredBytes)));
        const bool written = m_sink.write(encoded.out.data(), encoded.out.size());
        // The output buffer goes back to the thread's workspace: a fresh one of a few
        // megabytes a picture costs more in page faults than the compressing saves.
        std::swap(workspace().data, encoded.out);
        if (!written)
            return m_ok = false;
        m_lastPacking = packing;
    } catch (const std::bad_alloc &) {
        m_outOfMemory = true;
        return m_ok = false;
    }
    m_rowsDone = first + count;
    return true;
}

bool PngEncoder::encodeSideBySide(
    const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count, int chunks)
{
    const Rows rows{base, stride, from, m_width, m_alpha};
    const auto chunkStart = [&](int i) { return first + qint64(i) * m_chunkRows; };
    const auto chunkEnd = [&](int i) { return std::min(first + count, chunkStart(i) + m_chunkRows); };
    const int helpers = m_threads - 1;

    std::mutex mutex;
    std::condition_variable progress;
    bool failed = false;
    std::vector<int> packings(std::size_t(chunks), Stored);
    parallelFor(
        chunks,
        [&](int i) {
            try {
                packings[std::size_t(i)] = packingFor(m_level, rows, chunkStart(i), chunkEnd(i), workspace());
            } catch (const std::bad_alloc &) {
                const std::lock_guard lock(mutex);
                failed = true;
                m_outOfMemory = true;
            }
        },
        helpers);
    if (failed)
        return m_ok = false;

    // Chunks are written in order by whichever thread finishes the next one; no chunk starts more
    // than `window` chunks ahead of the next to write, so that a slow chunk (its thread descheduled
    // on a busy machine) holds up the memory of a few chunks, not of the picture.
    const int window = 2 * m_threads;
    int nextToWrite = 0;
    std::vector<Encoded> encoded(static_cast<std::size_t>(chunks));
    std::vector<char> done(std::size_t(chunks), 0);
    parallelFor(
        chunks,
        [&](int i) {
            {
                std::unique_lock lock(mutex);
                progress.wait(lock, [&] { return failed || i - nextToWrite < window; });
                if (failed)
                    return;
            }
            Encoded &mine = encoded[std::size_t(i)];
            try {
                const Packing before = Packing(i > 0 ? packings[std::size_t(i - 1)] : m_lastPacking);
                encodeChunk(rows, chunkStart(i), chunkEnd(i), Packing(packings[std::size_t(i)]), before, m_contextRows,
                    chunkEnd(i) == m_height, levelsFor(m_level), mine, workspace());
            } catch (const std::bad_alloc &) {
                const std::lock_guard lock(mutex);
                failed = true;
                m_outOfMemory = true;
                progress.notify_all();
                return;
            }
            const std::lock_guard lock(mutex);
            done[std::size_t(i)] = 1;
            while (!failed && nextToWrite < chunks && done[std::size_t(nextToWrite)]) {
                Encoded &next = encoded[std::size_t(nextToWrite)];
                m_adler = quint32(adler32_combine(m_adler, next.adler, z_off_t(next.filteredBytes)));
                if (!m_sink.write(next.out.data(), next.out.size()))
                    failed = true;
                next = Encoded{};
                ++nextToWrite;
            }
            progress.notify_all();
        },
        helpers);
    if (failed)
        return m_ok = false;
    m_lastPacking = packings.empty() ? m_lastPacking : packings.back();
    m_rowsDone = first + count;
    return true;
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
    head.insert(head.end(), m_metadataChunks.begin(), m_metadataChunks.end());
    return m_ok = m_ok && m_sink.write(head.data(), head.size());
}

bool PngEncoder::addRows(const quint32 *rows, qsizetype stride, int count)
{
    if (!writeHeader())
        return false;
    if (count < 0 || m_rowsIn + count > m_height)
        return m_ok = false;
    const std::size_t rowPixels = std::size_t(m_width);
    const int batchRows = m_batchChunks * m_chunkRows;
    try {
        if (m_rows.empty())
            m_rows.resize(rowPixels * std::size_t(m_contextRows + batchRows));
    } catch (const std::bad_alloc &) {
        m_outOfMemory = true;
        return m_ok = false;
    }
    const uchar *in = reinterpret_cast<const uchar *>(rows);
    while (count > 0) {
        // The buffer holds the context rows before m_rowsDone, then the batch gathered so far.
        const int context = int(std::min<qint64>(m_contextRows, m_rowsDone));
        const int gathered = int(m_rowsIn - m_rowsDone);
        const int take = std::min(count, batchRows - gathered);
        quint32 *to = m_rows.data() + rowPixels * std::size_t(context + gathered);
        for (int r = 0; r < take; ++r)
            std::memcpy(to + rowPixels * std::size_t(r), in + stride * r, rowPixels * 4);
        m_rowsIn += take;
        in += stride * take;
        count -= take;
        if (gathered + take < batchRows && m_rowsIn < m_height)
            continue;
        const qint64 batch = m_rowsIn - m_rowsDone;
        if (!encode(reinterpret_cast<const uchar *>(m_rows.data()), qsizetype(rowPixels) * 4, m_rowsDone - context,
                m_rowsDone, batch))
            return false;
        // The last rows become the context of the next batch.
        const int keep = int(std::min<qint64>(m_contextRows, m_rowsDone));
        const int total = context + int(batch);
        std::memmove(
            m_rows.data(), m_rows.data() + rowPixels * std::size_t(total - keep), rowPixels * 4 * std::size_t(keep));
    }
    return m_ok;
}

bool PngEncoder::addImage(const QImage &image)
{
    if (!writeHeader())
        return false;
    if (m_rowsIn != 0 || image.height() != m_height || image.width() != m_width)
        return m_ok = false;
    m_rowsIn = m_height;
    return encode(image.constBits(), image.bytesPerLine(), 0, 0, m_height);
}

bool PngEncoder::finish()
{
    if (!m_ok || m_rowsIn != m_height || m_rowsDone != m_height)
        return m_ok = false;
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

void PngEncoder::setCompression(int level)
{
    m_level = level >= 0 && level <= 9 ? level : -1;
}

void PngEncoder::setMetadataChunks(std::vector<uchar> chunks)
{
    m_metadataChunks = std::move(chunks);
}

bool writePng(const QImage &image, Sink &sink, int threads, int compression, const std::vector<uchar> &metadataChunks)
{
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        return false;
    PngEncoder encoder(sink, image.width(), image.height(), image.format() == QImage::Format_ARGB32, threads,
        image.dotsPerMeterX(), image.dotsPerMeterY());
    encoder.setCompression(compression);
    encoder.setMetadataChunks(metadataChunks);
    return encoder.addImage(image) && encoder.finish();
}

} // namespace picunite::imagefiles
