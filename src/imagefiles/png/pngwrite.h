#pragma once

#include "core/sink.h"

#include <QImage>
#include <QtGlobal>

#include <deque>
#include <memory>
#include <vector>

namespace picunite::imagefiles {

// A PNG encoder for RGB32 or ARGB32 rows (8-bit RGB, or RGBA where the rows carry alpha), fed top
// down in any number of calls. The rows are cut into chunks of about a mebibyte of filtered data;
// each chunk is filtered (the filter chosen per row, by the least sum of absolute differences, as
// libpng's and Pillow's adaptive choice) and deflated (at a level chosen from how smooth the chunk
// is) on its own thread, in the manner of pigz:
// a raw deflate stream per chunk, primed with the 32 KiB of filtered data before it as its
// dictionary and ended by a sync flush, so that the chunks concatenate into one zlib stream; the
// Adler-32 checks of the chunks are combined. The result is the same bytes whatever the number
// of threads.
class PngEncoder
{
public:
    PngEncoder(
        Sink &sink, int width, qint64 height, bool alpha, int threads, int dotsPerMeterX = 0, int dotsPerMeterY = 0);
    ~PngEncoder();
    PngEncoder(const PngEncoder &) = delete;
    PngEncoder &operator=(const PngEncoder &) = delete;

    // `count` rows `stride` bytes apart, the next ones from the top. The rows are copied: the
    // caller may reuse them on return.
    bool addRows(const quint32 *rows, qsizetype stride, int count);
    // Every row at once, read in place: `image` (RGB32 or ARGB32, of the encoder's size) must
    // stay unchanged until finish() returns. Not to be mixed with addRows().
    bool addImage(const QImage &image);
    // Writes what remains, the final check and the end; false if any write failed, or if fewer or
    // more rows than the height came.
    bool finish();

    struct Chunk;
    struct Pool;

private:
    bool writeHeader();
    void startChunk();
    bool dispatch(std::shared_ptr<Chunk> chunk);
    bool drain(std::size_t keep);

    Sink &m_sink;
    const int m_width;
    const qint64 m_height;
    const bool m_alpha;
    const int m_threads;
    const int m_chunkRows;
    const int m_contextRows; // rows before a chunk that its dictionary and first filter need
    qint64 m_rowsIn = 0;
    bool m_ok = true;
    bool m_headerWritten = false;
    int m_dpmX;
    int m_dpmY;
    std::unique_ptr<Pool> m_pool;
    std::shared_ptr<Chunk> m_current;
    std::deque<std::shared_ptr<Chunk>> m_pending; // given to the workers, in file order
    std::vector<std::shared_ptr<Chunk>> m_free; // written, their buffers kept for reuse
    quint32 m_adler = 1;
};

// The whole picture through the encoder above, on up to `threads` threads.
bool writePng(const QImage &image, Sink &sink, int threads);

// PNG records its sides in 31 bits.
bool fitsPng(qint64 width, qint64 height);

} // namespace picunite::imagefiles
