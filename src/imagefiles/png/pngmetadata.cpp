#include "imagefiles/png/pngmetadata.h"

#include "imagefiles/png/pngwrite.h"

#include <QByteArray>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace picunite::imagefiles::png {

namespace {

constexpr char XmpKeyword[] = "XML:com.adobe.xmp"; // with its NUL, the chunk's first 18 bytes
constexpr std::size_t XmpKeywordBytes = sizeof XmpKeyword;
constexpr char IccKeyword[] = "ICC profile";

QByteArray readExtent(RowInput &input, Extent extent, std::size_t most)
{
    if (extent.length == 0 || extent.length > most)
        return {};
    QByteArray bytes(qsizetype(extent.length), Qt::Uninitialized);
    return input.readAt(extent.offset, bytes.data(), extent.length) ? bytes : QByteArray();
}

// A zlib stream inflated whole, to at most `most` bytes; empty when it is broken, ends early, or
// would give more.
QByteArray inflated(const char *data, std::size_t size, std::size_t most)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return {};
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = uInt(size);
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = std::size_t(out.size());
        if (have > most)
            break;
        const std::size_t step = std::min<std::size_t>(std::max<std::size_t>(have, 64 * 1024), most + 1 - have);
        const std::size_t grown = have + step;
        out.resize(qsizetype(grown));
        z.next_out = reinterpret_cast<Bytef *>(out.data() + have);
        z.avail_out = uInt(step);
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = grown - z.avail_out;
        out.resize(qsizetype(made));
        if (status == Z_BUF_ERROR && z.avail_out != 0)
            break; // the input ran out before the stream's end
        if (status == Z_BUF_ERROR)
            status = Z_OK;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END || std::size_t(out.size()) > most)
        return {};
    return out;
}

// iCCP: a keyword of 1 to 79 bytes, its NUL, the method (0: zlib), the compressed profile.
QByteArray profileOf(const QByteArray &chunk)
{
    const qsizetype nul = chunk.indexOf('\0');
    if (nul < 1 || nul > 79 || chunk.size() < nul + 2 || chunk[nul + 1] != 0)
        return {};
    return inflated(chunk.constData() + nul + 2, std::size_t(chunk.size() - nul - 2), MaxIccBytes);
}

// zTXt: the keyword and its NUL, the method (0: zlib), the compressed text.
QByteArray compressedXmpOf(const QByteArray &chunk)
{
    const qsizetype method = qsizetype(XmpKeywordBytes);
    if (chunk.size() < method + 1 || chunk[method] != 0)
        return {};
    return inflated(chunk.constData() + method + 1, std::size_t(chunk.size() - method - 1), MaxXmpBytes);
}

// iTXt: the keyword and its NUL, the compression flag and method, a language tag and a translated
// keyword each ended by a NUL, then the text.
QByteArray xmpOf(const QByteArray &chunk)
{
    if (chunk.size() < qsizetype(XmpKeywordBytes) + 2
        || std::memcmp(chunk.constData(), XmpKeyword, XmpKeywordBytes) != 0)
        return {};
    const qsizetype flags = qsizetype(XmpKeywordBytes);
    const char compressed = chunk[flags];
    const char method = chunk[flags + 1];
    const qsizetype language = chunk.indexOf('\0', flags + 2);
    const qsizetype translated = language < 0 ? -1 : chunk.indexOf('\0', language + 1);
    if (translated < 0 || (compressed != 0 && compressed != 1) || (compressed == 1 && method != 0))
        return {};
    const char *text = chunk.constData() + translated + 1;
    const std::size_t size = std::size_t(chunk.size() - translated - 1);
    if (compressed)
        return inflated(text, size, MaxXmpBytes);
    return size <= MaxXmpBytes ? QByteArray(text, qsizetype(size)) : QByteArray();
}

} // namespace

Metadata pngMetadata(RowInput &input, const Layout &layout)
{
    Metadata metadata;
    metadata.exif = readExtent(input, layout.exif, MaxExifBytes);
    if (metadata.exif.startsWith(QByteArrayView("Exif\0\0", 6))) // as some writers copy it from JPEG
        metadata.exif.remove(0, 6);
    // A compressed chunk much larger than what it may inflate to is no real profile or packet.
    metadata.icc = profileOf(readExtent(input, layout.iccProfile, MaxIccBytes));
    for (const Extent &text : layout.texts) {
        if (text.length < XmpKeywordBytes)
            continue;
        char keyword[XmpKeywordBytes];
        if (!input.readAt(text.offset, keyword, XmpKeywordBytes)
            || std::memcmp(keyword, XmpKeyword, XmpKeywordBytes) != 0)
            continue;
        const QByteArray chunk = readExtent(input, text, MaxXmpBytes + 1024);
        metadata.xmp = text.compressedText ? compressedXmpOf(chunk) : xmpOf(chunk);
        break;
    }
    return metadata;
}

std::vector<uchar> pngMetadataChunks(const Metadata &metadata)
{
    std::vector<uchar> chunks;
    const auto put = [&](const char type[4], const QByteArray &payload) {
        if (!payload.isEmpty() && payload.size() <= 0x7FFFFFFF)
            appendPngChunk(chunks, type, reinterpret_cast<const uchar *>(payload.constData()), quint32(payload.size()));
    };
    if (!metadata.icc.isEmpty()) {
        libdeflate_compressor *compressor = libdeflate_alloc_compressor(9);
        if (compressor) {
            const std::size_t bound = libdeflate_zlib_compress_bound(compressor, std::size_t(metadata.icc.size()));
            QByteArray payload(IccKeyword, sizeof IccKeyword); // keyword, NUL
            payload.append('\0'); // method: zlib
            const qsizetype head = payload.size();
            payload.resize(head + qsizetype(bound));
            const std::size_t made = libdeflate_zlib_compress(
                compressor, metadata.icc.constData(), std::size_t(metadata.icc.size()), payload.data() + head, bound);
            libdeflate_free_compressor(compressor);
            if (made) {
                payload.resize(head + qsizetype(made));
                put("iCCP", payload);
            }
        }
    }
    put("eXIf", metadata.exif);
    if (!metadata.xmp.isEmpty()) {
        QByteArray payload(XmpKeyword, XmpKeywordBytes);
        payload.append(4, '\0'); // not compressed, method 0, no language tag, no translated keyword
        payload += metadata.xmp;
        put("iTXt", payload);
    }
    return chunks;
}

} // namespace picunite::imagefiles::png
