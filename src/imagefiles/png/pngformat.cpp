#include "imagefiles/png/pngfile.h"

#include "base/workpool.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/metadata.h"
#include "imagefiles/png/pngmetadata.h"
#include "imagefiles/png/pngwrite.h"

#include <cstring>

#include <zlib.h>

// PNG's row: the signature, IHDR, the reader of png.cpp (and pngfast.cpp), the band reader and
// the writer of pngwrite.cpp.
namespace picunite::imagefiles::png {

namespace {

WriteResult write(const QImage &image, Sink &sink, const WriteOptions &options)
{
    if (!fitsPng(image.width(), image.height()))
        return {causes::writeFailed()};
    const QImage stored = isStoredForm(image)
        ? image
        : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (stored.isNull())
        return {causes::outOfMemory()};
    const std::vector<uchar> chunks
        = pngMetadataChunks(metadataForOutput(options.metadata, stored.width(), stored.height()));
    return writePng(stored, sink, availableProcessors(), options.compression, chunks)
        ? WriteResult{}
        : WriteResult{causes::writeFailed()};
}

// The header as the entry holds it to the limits: IHDR whole, its CRC right (one that fails it
// is the reader's to refuse as damaged).
std::optional<PictureHeader> checkedHeader(Bytes file)
{
    if (file.size() < 33 || be32(&file[8]) != 13 || ::crc32(0, &file[12], 17) != be32(&file[29]))
        return std::nullopt;
    return header(file);
}

constexpr FormatRow Rows[] = {
    {"png", "PNG", "png", matches, false, checkedHeader, readPng, rowsources::openPng, write, false, DecodedBy::Ours,
        "fuzz_png"},
};

} // namespace

bool matches(Bytes head)
{
    static const uchar signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return head.size() >= 8 && std::memcmp(head.data(), signature, 8) == 0;
}

std::optional<PictureHeader> header(Bytes file)
{
    // The signature, then IHDR: its length, its name, width, height, bit depth, colour type.
    if (file.size() < 26 || !matches(file) || std::memcmp(&file[12], "IHDR", 4) != 0)
        return std::nullopt;
    static constexpr int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const uchar colourType = file[25];
    return PictureHeader{be32(&file[16]), be32(&file[20]), file[24] * (colourType < 7 ? channels[colourType] : 0)};
}

std::span<const FormatRow> formatRows()
{
    return Rows;
}

} // namespace picunite::imagefiles::png
