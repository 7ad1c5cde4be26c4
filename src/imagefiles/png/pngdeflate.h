#pragma once

#include <QtGlobal>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cstddef>
#include <memory>
#include <vector>

// Raw deflate streams (RFC 1951) for the PNG writer's chunks, by the compressor each packing
// uses. Each appends to `out` from `used` on, growing it as needed, advances `used`, and throws
// std::bad_alloc when memory is short.
namespace picunite::imagefiles::png {

// What the compressors of one thread keep from chunk to chunk.
struct Compressors
{
    std::vector<uchar> levelBuffer;
    std::unique_ptr<isal_zstream> isal;
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> whole{
        nullptr, libdeflate_free_compressor};
    int wholeLevel = 0; // of `whole`
};

// Raw deflate of `in` by igzip; `dictionary` may be empty. `last` ends the stream with a final
// block, else it ends with a sync flush on a byte boundary.
void igzip(Compressors &w, int level, const uchar *dictionary, std::size_t dictionaryBytes, const uchar *in,
    std::size_t size, bool last, std::vector<uchar> &out, std::size_t &used);

// The same by zlib.
void zlibDeflate(int level, const uchar *dictionary, std::size_t dictionaryBytes, const uchar *in, std::size_t size,
    bool last, std::vector<uchar> &out, std::size_t &used);

// Raw deflate of the whole of `in` by libdeflate, ending the stream.
void wholeDeflate(
    Compressors &w, int level, const uchar *in, std::size_t size, std::vector<uchar> &out, std::size_t &used);

// Stored blocks: a byte of block header (its first bit marks the stream's last block), the length
// and its complement, the bytes.
void storedBlocks(const uchar *in, std::size_t size, bool last, std::vector<uchar> &out, std::size_t &used);

} // namespace picunite::imagefiles::png
