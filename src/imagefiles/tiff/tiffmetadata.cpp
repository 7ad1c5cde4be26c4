/*
 * Moves metadata in and out of TIFF structures held in memory. An EXIF block is parsed by
 * `tiffExif()` into entries that own their values; `appendExifDirectory()` takes those entries and
 * writes them as a new directory at the end of a finished TIFF. Values stay in the byte order of
 * the block they came from, so `little` travels with them and the TIFF appended to must use the
 * same order. That TIFF must also already hold an EXIF pointer entry in its first directory,
 * because the append only fills in its value. ICC and XMP are read separately, through libtiff.
 */
#include "imagefiles/tiff/tiffmetadata.h"

#include "base/bytes.h"
#include "imagefiles/tiff/tiffclient.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace picunite::imagefiles::tiff {

namespace {

// Empty when the tag is absent, has no bytes or exceeds `cap`: an oversized block is dropped
// whole, never cut short.
QByteArray tagBlock(TIFF *tiff, ttag_t tag, std::size_t cap)
{
    uint32_t count = 0;
    void *data = nullptr;
    if (!TIFFGetField(tiff, tag, &count, &data) || !data || count == 0 || count > cap)
        return {};
    // Copied because libtiff owns `data`, which goes when the client is closed.
    return QByteArray(static_cast<const char *>(data), qsizetype(count));
}

constexpr quint16 ExifDirectoryTag = 34665;
constexpr quint16 InteroperabilityTag = 0xA005;
// The tags of the first directory that describe the photo rather than its pixels, all ASCII.
constexpr quint16 TextTags[] = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};
constexpr quint32 MaxDirectoryEntries = 1000;
// What the original's compression did to its pixels, no longer true of an uncompressed TIFF.
constexpr quint16 ComponentsConfigurationTag = 0x9101;
constexpr quint16 CompressedBitsPerPixelTag = 0x9102;
constexpr quint16 PixelXDimensionTag = 0xA002;
constexpr quint16 PixelYDimensionTag = 0xA003;
constexpr quint16 ShortType = 3;
constexpr quint16 LongType = 4;

// Bytes per value of the TIFF 6 types (1 BYTE to 12 DOUBLE); 0 for any other.
quint64 typeSize(quint16 type)
{
    constexpr quint8 sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < std::size(sizes) ? sizes[type] : 0;
}

// An EXIF block's TIFF structure read with every position checked against its end.
struct ExifReader
{
    Bytes block;
    bool little = false;

    // Neither read checks its position, so `directory()` calls `has()` before each.
    quint16 u16(quint64 at) const { return little ? le16(&block[at]) : be16(&block[at]); }
    quint32 u32(quint64 at) const { return little ? le32(&block[at]) : be32(&block[at]); }

    // The entries of the directory at `directory`, their values taken out of the block; nullopt
    // when the directory lies outside it, or when its values together are larger than the block
    // (they overlap: copied, a small block would make a large file).
    std::optional<std::vector<ExifEntry>> directory(quint64 directory) const
    {
        // The order matters: the two count bytes must be known to exist before the count is read,
        // and the count before the 12-byte entries are measured.
        if (!has(block, directory, 2) || u16(directory) > MaxDirectoryEntries
            || !has(block, directory + 2, 12 * quint64(u16(directory))))
            return std::nullopt;
        std::vector<ExifEntry> entries;
        quint64 taken = 0;
        for (quint64 i = 0, n = u16(directory); i < n; ++i) {
            const quint64 at = directory + 2 + 12 * i;
            ExifEntry entry{u16(at), u16(at + 2), u32(at + 4), {}};
            const quint64 bytes = typeSize(entry.type) * entry.count;
            // Values of up to four bytes sit in the entry itself, larger ones at the offset stored
            // there: two SHORTs (4 bytes) are inline, three (6 bytes) are elsewhere.
            const quint64 from = bytes <= 4 ? at + 8 : u32(at + 8);
            // An unknown type, a zero count or values outside the block cost only this entry; the
            // rest are still read.
            if (bytes == 0 || !has(block, from, bytes))
                continue;
            // Two entries that share the same 60 bytes of a 100-byte block reach 120 here, and the
            // whole directory is refused.
            taken += bytes;
            if (taken > block.size())
                return std::nullopt;
            entry.values = QByteArray(reinterpret_cast<const char *>(&block[from]), qsizetype(bytes));
            entries.push_back(std::move(entry));
        }
        return entries;
    }
};

std::optional<quint32> exifDirectoryOffset(const std::vector<ExifEntry> &first, const ExifReader &reader)
{
    for (const ExifEntry &entry : first)
        if (entry.tag == ExifDirectoryTag && (entry.type == 4 || entry.type == 13) && entry.count == 1)
            return reader.little ? le32(reinterpret_cast<const uchar *>(entry.values.constData()))
                                 : be32(reinterpret_cast<const uchar *>(entry.values.constData()));
    return std::nullopt;
}

void putNumber(uchar *at, bool little, quint32 value, int bytes)
{
    if (bytes == 2)
        little ? qToLittleEndian(quint16(value), at) : qToBigEndian(quint16(value), at);
    else
        little ? qToLittleEndian(value, at) : qToBigEndian(value, at);
}

// Exif lets the pixel dimensions be a SHORT, but libtiff (and so ImageMagick) reads them only as
// a LONG and ignores them otherwise.
void widenToLong(ExifEntry &entry, bool little)
{
    if (entry.type != ShortType || entry.count != 1)
        return;
    // Decoded and written again, since padding would suit only one byte order: 4096 is 00 10
    // little-endian and becomes 00 10 00 00, but 10 00 big-endian becomes 00 00 10 00.
    const auto *p = reinterpret_cast<const uchar *>(entry.values.constData());
    const quint32 value = little ? le16(p) : be16(p);
    entry.type = LongType;
    entry.values = QByteArray(4, '\0');
    putNumber(reinterpret_cast<uchar *>(entry.values.data()), little, value, 4);
}

// The interoperability entry holds an offset into the old block, which would point at unrelated
// bytes in the new file.
bool leftOut(const ExifEntry &entry)
{
    return entry.type == 13 || entry.tag == InteroperabilityTag || entry.tag == ComponentsConfigurationTag
        || entry.tag == CompressedBitsPerPixelTag;
}

} // namespace

TiffExif tiffExif(const QByteArray &block)
{
    ExifReader reader{Bytes(reinterpret_cast<const uchar *>(block.constData()), std::size_t(block.size()))};
    if (!startsWith(reader.block, "II*\0", 4) && !startsWith(reader.block, "MM\0*", 4))
        return {};
    reader.little = block[0] == 'I';
    const std::optional<std::vector<ExifEntry>> first = reader.directory(reader.u32(4));
    if (!first)
        return {};
    TiffExif exif;
    exif.little = reader.little;
    for (const ExifEntry &entry : *first)
        if (entry.type == 2 && std::ranges::find(TextTags, entry.tag) != std::end(TextTags)) {
            const QByteArray text = entry.values.left(entry.values.indexOf('\0'));
            if (!text.isEmpty())
                exif.texts.emplace_back(entry.tag, text);
        }
    const std::optional<quint32> at = exifDirectoryOffset(*first, reader);
    if (!at)
        return exif;
    std::optional<std::vector<ExifEntry>> entries = reader.directory(*at);
    // A pointer to an unreadable directory discards the texts too, whereas a block without a
    // pointer keeps them.
    if (!entries)
        return {};
    std::erase_if(*entries, leftOut);
    for (ExifEntry &entry : *entries)
        if (entry.tag == PixelXDimensionTag || entry.tag == PixelYDimensionTag)
            widenToLong(entry, reader.little);
    // A directory's tags ascend; of a tag given twice the first is kept.
    const auto byTag = [](const ExifEntry &a, const ExifEntry &b) { return a.tag < b.tag; };
    const auto sameTag = [](const ExifEntry &a, const ExifEntry &b) { return a.tag == b.tag; };
    // Must be stable and come before `unique`, which compares neighbours only: tags 5a, 3, 5b
    // become 3, 5a, 5b, and then 3, 5a.
    std::stable_sort(entries->begin(), entries->end(), byTag);
    entries->erase(std::unique(entries->begin(), entries->end(), sameTag), entries->end());
    exif.entries = std::move(*entries);
    return exif;
}

// Every refusal comes before the resize, so on false `file` is unchanged.
bool appendExifDirectory(std::vector<uchar> &file, const TiffExif &exif)
{
    // Views the vector's present storage, which the resize below may move; neither this nor
    // `reader` may be used after it.
    const Bytes written(file.data(), file.size());
    const ExifReader reader{written, exif.little};
    if (!has(written, 4, 4))
        return false;
    const quint64 first = reader.u32(4);
    if (!has(written, first, 2) || !has(written, first + 2, 12 * quint64(reader.u16(first))))
        return false;
    // Zero can stand for "not found", as an entry's value field is at least 10 bytes into the
    // file.
    quint64 pointer = 0;
    for (quint64 i = 0, n = reader.u16(first); i < n && pointer == 0; ++i)
        if (reader.u16(first + 2 + 12 * i) == ExifDirectoryTag)
            pointer = first + 2 + 12 * i + 8;
    const quint64 start = (file.size() + 1) & ~quint64(1); // directories begin on a word
    // Count, entries, then the next-directory offset: three entries from 102 end at 102 + 2 + 36 +
    // 4 = 144.
    const quint64 entriesEnd = start + 2 + 12 * quint64(exif.entries.size()) + 4;
    quint64 end = entriesEnd;
    for (const ExifEntry &entry : exif.entries)
        if (entry.values.size() > 4)
            end += (quint64(entry.values.size()) + 1) & ~quint64(1);
    if (pointer == 0 || end > 0xFFFFFFFFu)
        return false;
    // The zero fill also supplies the padding bytes, the unused part of short inline values and
    // the next-directory offset, where 0 means no further directory.
    file.resize(std::size_t(end), 0);
    uchar *const base = file.data();
    putNumber(base + start, exif.little, quint32(exif.entries.size()), 2);
    quint64 values = entriesEnd;
    for (std::size_t i = 0; i < exif.entries.size(); ++i) {
        const ExifEntry &entry = exif.entries[i];
        uchar *at = base + start + 2 + 12 * i;
        putNumber(at, exif.little, entry.tag, 2);
        putNumber(at + 2, exif.little, entry.type, 2);
        putNumber(at + 4, exif.little, entry.count, 4);
        if (entry.values.size() <= 4) {
            std::memcpy(at + 8, entry.values.constData(), std::size_t(entry.values.size()));
            continue;
        }
        putNumber(at + 8, exif.little, quint32(values), 4);
        std::memcpy(base + values, entry.values.constData(), std::size_t(entry.values.size()));
        // Must round exactly as the sum for `end` did (7 bytes take 8), or the copies would run
        // past the buffer.
        values += (quint64(entry.values.size()) + 1) & ~quint64(1);
    }
    putNumber(base + pointer, exif.little, quint32(start), 4);
    return true;
}

Metadata tiffMetadata(RowInput &input)
{
    Metadata metadata;
    const std::unique_ptr<TiffClient> client = TiffClient::open(input);
    if (!client)
        return metadata;
    metadata.icc = tagBlock(client->tiff(), TIFFTAG_ICCPROFILE, MaxIccBytes);
    metadata.xmp = tagBlock(client->tiff(), TIFFTAG_XMLPACKET, MaxXmpBytes);
    return metadata;
}

} // namespace picunite::imagefiles::tiff
