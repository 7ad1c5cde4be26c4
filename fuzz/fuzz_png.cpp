// libFuzzer target, differential: the fast PNG path (libdeflate, our unfilter and conversion) and
// the streamed one (igzip a row at a time) against the libpng path on the same bytes, after the
// chunk walk they share. All give the same pixels in the same form, or all refuse; a difference
// traps.
//
// Every chunk's CRC is set right before decoding, so that mutations reach past the CRC check (its
// refusals are tested on their own). The custom mutator also mutates the inflated rows themselves
// and compresses them again, at a random level and in IDATs of a random size, so that filter bytes
// and samples change while the stream stays valid; now and then it cuts the stream's end or adds
// bytes after it, which every path reads past once it has the rows.

#include "imagefiles/png/pngfast.h"
#include "imagefiles/png/pngmetadata.h"
#include "libpngoracle.h"
#include "metadata_check.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace picunite::imagefiles;

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace {

struct Chunk
{
    quint32 name;
    std::vector<uint8_t> data;
};

// The chunks after the signature, as far as they are whole; false when the bytes are no PNG.
bool splitChunks(const uint8_t *data, size_t size, std::vector<Chunk> &chunks)
{
    if (size < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0)
        return false;
    size_t offset = 8;
    while (size - offset >= 12) {
        const quint32 length = qFromBigEndian<quint32>(data + offset);
        if (length > size - offset - 12)
            break;
        chunks.push_back({qFromBigEndian<quint32>(data + offset + 4),
            std::vector<uint8_t>(data + offset + 8, data + offset + 8 + length)});
        offset += 12 + size_t(length);
    }
    return true;
}

void appendChunk(std::vector<uint8_t> &out, quint32 name, const uint8_t *data, size_t length)
{
    uint8_t head[8];
    qToBigEndian<quint32>(quint32(length), head);
    qToBigEndian<quint32>(name, head + 4);
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), data, data + length);
    uLong crc = crc32(0, head + 4, 4);
    crc = crc32(crc, data, uInt(length));
    uint8_t tail[4];
    qToBigEndian<quint32>(quint32(crc), tail);
    out.insert(out.end(), tail, tail + 4);
}

// Recomputes the CRC of every whole chunk in place; anything after the last whole chunk stays.
void fixCrcs(uint8_t *data, size_t size)
{
    if (size < 8)
        return;
    size_t offset = 8;
    while (size - offset >= 12) {
        const quint32 length = qFromBigEndian<quint32>(data + offset);
        if (length > size - offset - 12)
            return;
        const uLong crc = crc32(0, data + offset + 4, uInt(length) + 4);
        qToBigEndian<quint32>(quint32(crc), data + offset + 8 + length);
        offset += 12 + size_t(length);
    }
}

constexpr quint32 IDAT = 0x49444154u;

bool inflateAll(const std::vector<uint8_t> &stream, std::vector<uint8_t> &rows, size_t limit)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    rows.resize(limit);
    z.next_in = const_cast<uint8_t *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = rows.data();
    z.avail_out = uInt(limit);
    const int status = inflate(&z, Z_FINISH);
    rows.resize(limit - z.avail_out);
    inflateEnd(&z);
    return status == Z_STREAM_END || status == Z_BUF_ERROR || status == Z_OK;
}

// Whether zlib, given the whole image data, reaches the stream's end.
bool streamEnds(const png::Layout &layout, Bytes file)
{
    std::vector<uint8_t> stream;
    for (const Bytes piece : png::imageDataOf(file, layout))
        stream.insert(stream.end(), piece.begin(), piece.end());
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::vector<uint8_t> scratch(1 << 16);
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = scratch.data();
        z.avail_out = uInt(scratch.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)
            break;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    std::vector<Chunk> chunks;
    if ((seed & 1) == 0 || !splitChunks(data, size, chunks)) {
        const size_t mutated = LLVMFuzzerMutate(data, size, maxSize);
        if (seed & 2)
            fixCrcs(data, mutated);
        return mutated;
    }
    std::vector<uint8_t> stream;
    for (const Chunk &c : chunks)
        if (c.name == IDAT)
            stream.insert(stream.end(), c.data.begin(), c.data.end());
    std::vector<uint8_t> rows;
    if (!inflateAll(stream, rows, 1 << 20) || rows.empty())
        return LLVMFuzzerMutate(data, size, maxSize);
    const size_t inflated = rows.size();
    rows.resize(inflated + inflated / 8 + 16);
    rows.resize(LLVMFuzzerMutate(rows.data(), inflated, rows.size()));

    uLongf packedSize = compressBound(uLong(rows.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, rows.data(), uLong(rows.size()), int(seed >> 2) % 10) != Z_OK)
        return LLVMFuzzerMutate(data, size, maxSize);
    packed.resize(packedSize);
    if ((seed >> 20) % 4 == 1)
        packed.resize(packed.size() - std::min<size_t>(packed.size(), (seed >> 22) % 16));
    else if ((seed >> 20) % 4 == 2)
        packed.insert(packed.end(), rows.begin(), rows.begin() + std::min<size_t>(rows.size(), (seed >> 22) % 64));

    std::vector<uint8_t> out(data, data + 8);
    const size_t piece = 1 + (seed >> 6) % 4096;
    bool written = false;
    for (const Chunk &c : chunks) {
        if (c.name != IDAT) {
            appendChunk(out, c.name, c.data.data(), c.data.size());
            continue;
        }
        if (written)
            continue;
        written = true;
        for (size_t at = 0; at < packed.size(); at += piece)
            appendChunk(out, IDAT, packed.data() + at, std::min(piece, packed.size() - at));
    }
    if (out.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    fixCrcs(file.data(), file.size());
    const Bytes bytes(file.data(), file.size());
    // Small enough that a lying header cannot exhaust the fuzzer's memory, large enough for the
    // seeds that carry long rows.
    const SizeLimits limits{1 << 14, 1 << 22};
    png::Layout layout;
    if (!png::walkChunks(bytes, layout, limits).isEmpty())
        return 0;
    {
        MemoryInput input(bytes);
        fuzzsupport::checkMetadata(png::pngMetadata(input, layout), int(layout.width), int(layout.height));
    }
    const ReadResult reference = png::decodeWithLibpng(bytes, layout);
    if (reference
        && !(reference.image.format() == QImage::Format_RGB32 || reference.image.format() == QImage::Format_ARGB32))
        __builtin_trap();
    const ReadResult fast = png::decodeFast(bytes, layout);
    const ReadResult streamed = png::decodeStreamed(bytes, layout);
    if (bool(fast) != bool(streamed) || (!fast && fast.cause != streamed.cause)) {
        std::fprintf(stderr, "fast: %s\nstreamed: %s\n", fast ? "read" : qPrintable(fast.cause.text()),
            streamed ? "read" : qPrintable(streamed.cause.text()));
        __builtin_trap();
    }
    if (fast && (streamed.image != fast.image || streamed.image.format() != fast.image.format()))
        __builtin_trap();
    // libpng alone refuses some streams that stop short of their end (when zlib holds back the
    // last bits until more input comes), where the other paths have every row: passed over.
    if (fast && !reference && !streamEnds(layout, bytes))
        return 0;
    if (bool(fast) != bool(reference)) {
        std::fprintf(stderr, "fast: %s\nlibpng: %s\n", fast ? "read" : qPrintable(fast.cause.text()),
            reference ? "read" : qPrintable(reference.cause.text()));
        __builtin_trap();
    }
    if (!fast)
        return 0;
    const QImage &a = fast.image;
    const QImage &b = reference.image;
    if (a.size() != b.size() || a.format() != b.format())
        __builtin_trap();
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(a.width()) * 4) != 0) {
            std::fprintf(stderr, "row %d differs\n", y);
            for (int x = 0; x < a.width(); ++x)
                std::fprintf(stderr, "%08x/%08x ", a.pixel(x, y), b.pixel(x, y));
            __builtin_trap();
        }
    return 0;
}
