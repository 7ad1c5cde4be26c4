#include "imagefiles/png/pngdeflate.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace picunite::imagefiles::png {

namespace {

constexpr std::size_t LevelBufferBytes = std::max<std::size_t>(ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT);

} // namespace

// Raw deflate of `in` by igzip into `out` from `used` on; `dictionary` may be empty. `last` ends
// the stream with a final block, else it ends with a sync flush on a byte boundary.
void igzip(Compressors &w, int level, const uchar *dictionary, std::size_t dictionaryBytes, const uchar *in,
    std::size_t size, bool last, std::vector<uchar> &out, std::size_t &used)
{
    if (!w.isal)
        w.isal = std::make_unique<isal_zstream>();
    w.levelBuffer.resize(LevelBufferBytes);
    isal_zstream &z = *w.isal;
    isal_deflate_init(&z);
    z.level = quint32(level);
    z.level_buf = w.levelBuffer.data();
    z.level_buf_size = quint32(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL2_DEFAULT);
    z.gzip_flag = IGZIP_DEFLATE;
    if (dictionaryBytes)
        isal_deflate_set_dict(&z, const_cast<uchar *>(dictionary), quint32(dictionaryBytes));
    std::size_t offered = 0;
    for (;;) {
        // igzip counts in 32 bits; a chunk of one very wide row can pass that.
        const std::size_t step = std::min<std::size_t>(size - offered, 1u << 30);
        z.next_in = const_cast<uchar *>(in + offered);
        z.avail_in = quint32(step);
        offered += step;
        const bool end = offered == size;
        z.end_of_stream = end && last ? 1 : 0;
        z.flush = end ? SYNC_FLUSH : NO_FLUSH;
        do {
            if (out.size() - used < 64 * 1024)
                out.resize(std::max<std::size_t>(out.size() * 2, used + 128 * 1024));
            z.next_out = out.data() + used;
            z.avail_out = quint32(std::min<std::size_t>(out.size() - used, 1u << 30));
            const quint32 before = z.avail_out;
            isal_deflate(&z);
            used += before - z.avail_out;
        } while (z.avail_in > 0 || z.avail_out == 0);
        if (end)
            break;
    }
}

void zlibDeflate(int level, const uchar *dictionary, std::size_t dictionaryBytes, const uchar *in, std::size_t size,
    bool last, std::vector<uchar> &out, std::size_t &used)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    if (dictionaryBytes)
        deflateSetDictionary(&z, dictionary, uInt(dictionaryBytes));
    std::size_t offered = 0;
    for (;;) {
        const std::size_t step = std::min<std::size_t>(size - offered, 1u << 30);
        z.next_in = const_cast<uchar *>(in + offered);
        z.avail_in = uInt(step);
        offered += step;
        const bool end = offered == size;
        for (;;) {
            if (out.size() - used < 64 * 1024)
                out.resize(std::max<std::size_t>(out.size() * 2, used + 128 * 1024));
            z.next_out = out.data() + used;
            z.avail_out = uInt(std::min<std::size_t>(out.size() - used, 1u << 30));
            const uInt before = z.avail_out;
            deflate(&z, end ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
            used += before - z.avail_out;
            if (z.avail_in == 0 && z.avail_out != 0)
                break;
        }
        if (end)
            break;
    }
    deflateEnd(&z);
}

// Raw deflate of the whole of `in` by libdeflate, ending the stream.
void wholeDeflate(
    Compressors &w, int level, const uchar *in, std::size_t size, std::vector<uchar> &out, std::size_t &used)
{
    if (!w.whole || w.wholeLevel != level) {
        w.whole.reset(libdeflate_alloc_compressor(level));
        if (!w.whole)
            throw std::bad_alloc();
        w.wholeLevel = level;
    }
    out.resize(std::max(out.size(), used + libdeflate_deflate_compress_bound(w.whole.get(), size)));
    const std::size_t made = libdeflate_deflate_compress(w.whole.get(), in, size, out.data() + used, out.size() - used);
    if (made == 0)
        throw std::bad_alloc(); // within the bound it always fits
    used += made;
}

// Stored blocks: a byte of block header (its first bit marks the stream's last block), the length
// and its complement, the bytes.
void storedBlocks(const uchar *in, std::size_t size, bool last, std::vector<uchar> &out, std::size_t &used)
{
    const std::size_t blocks = std::max<std::size_t>(1, (size + 65534) / 65535);
    out.resize(std::max(out.size(), used + size + 5 * blocks));
    for (std::size_t at = 0, block = 0; block < blocks; ++block) {
        const std::size_t part = std::min<std::size_t>(size - at, 65535);
        uchar *p = out.data() + used;
        p[0] = uchar(last && block + 1 == blocks ? 1 : 0);
        qToLittleEndian(quint16(part), p + 1);
        qToLittleEndian(quint16(~part), p + 3);
        if (part)
            std::memcpy(p + 5, in + at, part);
        used += 5 + part;
        at += part;
    }
}

} // namespace picunite::imagefiles::png
