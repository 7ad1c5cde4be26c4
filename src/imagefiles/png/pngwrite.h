#pragma once

#include "imagefiles/core/sink.h"

#include <QImage>
#include <QtGlobal>

#include <vector>

namespace picunite::imagefiles {

// A PNG encoder for RGB32 or ARGB32 rows (8-bit RGB, or RGBA where the rows carry alpha), fed top
// down in any number of calls. The rows are cut into chunks of about 256 KiB of filtered data,
// each encoded on its own, on the process's work pool (workpool.h) and the calling thread, in the
// manner of pigz: a raw deflate stream per chunk, primed with the 32 KiB of data before it as its
// dictionary and ended on a byte boundary, so that the chunks concatenate into one zlib stream;
// their Adler-32 checks are combined. A picture of at most 4 MiB of filtered data is one chunk,
// encoded on the calling thread: many small pictures at once keep the threads busy anyway, and
// one stream spares them the per-chunk dictionaries and trials. Each chunk is packed by what a quick trial on a sample
// of its rows shows:
// - stored blocks, its rows unfiltered, where the sample does not compress (noise);
// - zlib at level 6 where it compresses very well (gradients, flat areas, drawings), where the
//   long matches pay, up to twice smaller than a fast compressor, and are cheap to find;
// - ISA-L's igzip at level 2 elsewhere (photographs, textures): within about 10 % of zlib's level
//   6 at several times its speed.
// Compressed chunks are filtered per row by the least sum of absolute differences, as libpng and
// Pillow choose. The bytes are the same whatever the number of threads. At most a few chunks per
// thread are in flight, so memory follows the threads, not the picture.
class PngEncoder
{
public:
    // `threads`: at most that many threads at once, the caller's among them.
    PngEncoder(
        Sink &sink, int width, qint64 height, bool alpha, int threads, int dotsPerMeterX = 0, int dotsPerMeterY = 0);
    ~PngEncoder();
    PngEncoder(const PngEncoder &) = delete;
    PngEncoder &operator=(const PngEncoder &) = delete;

    // Before the first rows: every chunk packed at a zlib-like `level`, 0 (stored blocks, rows
    // unfiltered: the fastest, the largest) to 9 (zlib's best: the smallest, several times slower
    // than the default), in place of each chunk's trial; 1 and 2 are igzip's levels, 3 to 9
    // zlib's (libdeflate's for a picture of one chunk). Any other value keeps the trial.
    void setCompression(int level);
    // Before the first rows: chunks (whole, with their CRCs) written after IHDR and pHYs, before
    // the image data, such as pngMetadataChunks makes.
    void setMetadataChunks(std::vector<uchar> chunks);

    // `count` rows `stride` bytes apart, the next ones from the top. The rows are copied: the
    // caller may reuse them on return.
    bool addRows(const quint32 *rows, qsizetype stride, int count);
    // Every row at once, read in place: `image` (RGB32 or ARGB32, of the encoder's size) must
    // stay unchanged until finish() returns. Not to be mixed with addRows().
    bool addImage(const QImage &image);
    // Writes what remains, the final check and the end; false if any write failed, or if fewer or
    // more rows than the height came.
    bool finish();
    // Whether a failure came from memory the encoder could not get, rather than from the sink.
    bool outOfMemory() const { return m_outOfMemory; }

    struct Run;

private:
    bool writeHeader();
    // Encodes and writes rows [first, first + count) whose row r lies at base + stride * (r - from).
    bool encode(const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count);
    // The same for rows that make one chunk, on this thread alone.
    bool encodeAlone(const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count);
    // The same for rows of `chunks` chunks, encoded side by side on the pool and written in order.
    bool encodeSideBySide(const uchar *base, qsizetype stride, qint64 from, qint64 first, qint64 count, int chunks);

    Sink &m_sink;
    const int m_width;
    const qint64 m_height;
    const bool m_alpha;
    const int m_threads;
    const int m_chunkRows;
    const int m_contextRows; // rows before a chunk that its dictionary and first filter need
    const int m_batchChunks; // chunks gathered by addRows before they are encoded
    qint64 m_rowsIn = 0;
    qint64 m_rowsDone = 0;
    bool m_ok = true;
    bool m_outOfMemory = false;
    bool m_headerWritten = false;
    int m_dpmX;
    int m_dpmY;
    int m_level = -1; // setCompression's; -1: each chunk's trial
    std::vector<uchar> m_metadataChunks;
    std::vector<quint32> m_rows; // addRows' copies: the context rows, then the batch
    int m_lastPacking = 0; // of the last chunk written
    quint32 m_adler = 1;
};

// The whole picture through the encoder above, on up to `threads` threads of the work pool, at
// `compression` (setCompression) with `metadataChunks` (setMetadataChunks).
bool writePng(
    const QImage &image, Sink &sink, int threads, int compression = -1, const std::vector<uchar> &metadataChunks = {});

// One chunk appended to `out`: its length, type, data and CRC.
void appendPngChunk(std::vector<uchar> &out, const char type[4], const uchar *data, quint32 size);

// PNG records its sides in 31 bits.
bool fitsPng(qint64 width, qint64 height);

} // namespace picunite::imagefiles
