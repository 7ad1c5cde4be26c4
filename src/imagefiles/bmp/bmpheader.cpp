#include "imagefiles/bmp/bmpheader.h"

#include "imagefiles/core/causes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace picunite::imagefiles {

namespace {

enum : quint32 {
    BiRgb = 0,
    BiRle8 = 1,
    BiRle4 = 2,
    BiBitfields = 3, // Huffman 1D in OS/2 2.x
    BiJpeg = 4, // RLE24 in OS/2 2.x
    BiPng = 5,
    BiAlphaBitfields = 6,
};

constexpr quint64 FileHeaderSize = 14;
// Larger info headers than this are no version of the format; the bound keeps the parse inside the
// first BmpHeadBytes of the file.
constexpr quint32 MaxHeaderSize = 4096;

BmpParse refuse(Cause cause)
{
    return {std::nullopt, std::move(cause)};
}

// What the info header's first bytes say, in the layout of its version.
struct InfoFields
{
    quint32 colorsUsed = 0;
    int entrySize = 4; // bytes per colour table entry
};

Cause readInfoHeader(const uchar *info, BmpHeader &h, InfoFields &fields)
{
    if (h.headerSize == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        h.bitCount = le16(info + 10);
        fields.entrySize = 3;
    } else {
        // Every later version starts with the 40-byte layout; OS/2 2.x headers may stop early.
        uchar v3[40] = {};
        std::memcpy(v3, info, std::min<quint32>(h.headerSize, 40));
        h.width = les32(v3 + 4);
        const qint32 height = les32(v3 + 8);
        if (height == std::numeric_limits<qint32>::min())
            return causes::badHeader();
        h.topDown = height < 0;
        h.height = height < 0 ? -qint64(height) : height;
        h.bitCount = le16(v3 + 14);
        h.compression = le32(v3 + 16);
        fields.colorsUsed = le32(v3 + 32);
    }
    if (h.width <= 0 || h.height <= 0)
        return causes::badHeader();
    return {};
}

// Kinds of the format that we do not decode, and bit counts that no version has.
Cause refusedKind(const BmpHeader &h)
{
    if (h.isOs2() && (h.compression == BiBitfields || h.compression == BiJpeg)) // Huffman 1D, RLE24
        return causes::unsupportedVariant();
    if (h.compression == BiJpeg || h.compression == BiPng || h.bitCount == 0 || h.bitCount == 48 || h.bitCount == 64)
        return causes::unsupportedVariant();
    if (h.compression > BiAlphaBitfields)
        return causes::unsupportedVariant(); // the CMYK kinds and the like
    switch (h.bitCount) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        return {};
    default:
        return causes::badHeader();
    }
}

// The masks of a bit-fields picture: a 40-byte header is followed by three (four with alpha);
// later versions hold them. Moves `headersEnd` past the masks that follow the header.
Cause readBitfieldMasks(Bytes head, const uchar *info, BmpHeader &h, quint64 &headersEnd)
{
    if (h.bitCount != 16 && h.bitCount != 32)
        return causes::unsupportedVariant();
    const quint32 maskCount = h.compression == BiAlphaBitfields ? 4 : 3;
    quint32 masks[4] = {};
    const quint32 inHeader = h.headerSize >= 56 ? 4 : h.headerSize >= 52 ? 3 : 0;
    for (quint32 i = 0; i < inHeader; ++i)
        masks[i] = le32(info + 40 + 4 * i);
    if (inHeader < maskCount) {
        if (!has(head, headersEnd, 4 * (maskCount - inHeader)))
            return causes::truncated();
        for (quint32 i = inHeader; i < maskCount; ++i)
            masks[i] = le32(&head[headersEnd + 4 * (i - inHeader)]);
        headersEnd += 4 * (maskCount - inHeader);
    }
    h.redMask = masks[0];
    h.greenMask = masks[1];
    h.blueMask = masks[2];
    // Plain BI_BITFIELDS has no alpha mask; a V4/V5 header's alpha mask counts with it, as written
    // by the tools that store 32-bit pictures with transparency.
    h.alphaMask = (h.compression == BiAlphaBitfields || h.headerSize >= 56) ? masks[3] : 0;
    if (h.bitCount == 16) {
        h.redMask &= 0xFFFF;
        h.greenMask &= 0xFFFF;
        h.blueMask &= 0xFFFF;
        h.alphaMask &= 0xFFFF;
    }
    return {};
}

// The layout the compression gives, with its masks.
Cause readCompression(Bytes head, const uchar *info, BmpHeader &h, quint64 &headersEnd)
{
    switch (h.compression) {
    case BiRgb:
        if (h.bitCount == 16) {
            h.redMask = 0x7C00;
            h.greenMask = 0x03E0;
            h.blueMask = 0x001F;
        } else if (h.bitCount == 32) {
            h.redMask = 0x00FF0000;
            h.greenMask = 0x0000FF00;
            h.blueMask = 0x000000FF;
        }
        return {};
    case BiRle8:
    case BiRle4:
        if (h.bitCount != (h.compression == BiRle8 ? 8 : 4))
            return causes::badHeader();
        h.layout = h.compression == BiRle8 ? BmpLayout::Rle8 : BmpLayout::Rle4;
        return {};
    case BiBitfields:
    case BiAlphaBitfields:
        return readBitfieldMasks(head, info, h, headersEnd);
    default:
        return {};
    }
}

// Where the pixels begin, after the data offset rule, and the colour table before them.
Cause readColourTable(
    Bytes head, quint64 fileSize, quint32 storedOffset, quint64 headersEnd, const InfoFields &fields, BmpHeader &h)
{
    // The colour table as declared: 2^bits entries unless the header gives a count. OS/2 1.x gives
    // none, so there the data offset alone can show a shorter table. A count beyond 2^bits is a
    // longer table whose extra entries no pixel can reach.
    const auto entrySize = quint64(fields.entrySize);
    const quint64 maxEntries = h.bitCount <= 8 ? (1u << h.bitCount) : 0;
    const quint64 declaredEntries = fields.colorsUsed != 0 ? fields.colorsUsed : maxEntries;
    const quint64 declaredBytes = declaredEntries * entrySize;

    quint64 tableEnd = 0; // the end of the table as stored
    if (storedOffset >= headersEnd) {
        h.dataOffset = storedOffset;
        tableEnd = std::min(headersEnd + declaredBytes, h.dataOffset);
    } else {
        tableEnd = headersEnd + declaredBytes;
        h.dataOffset = tableEnd;
    }
    if (h.dataOffset >= fileSize)
        return causes::truncated();

    if (h.bitCount <= 8) {
        const quint64 stored = (tableEnd - headersEnd) / entrySize;
        quint64 entries = std::min(stored, maxEntries);
        // The table ends where the file does, if sooner; what is missing stays black.
        const quint64 present = head.size() > headersEnd ? (head.size() - headersEnd) / entrySize : 0;
        entries = std::min(entries, present);
        h.paletteSize = int(entries);
        h.palette.fill(0xFF000000u);
        const uchar *entry = head.data() + headersEnd;
        for (int i = 0; i < h.paletteSize; ++i, entry += entrySize)
            h.palette[i] = qRgb(entry[2], entry[1], entry[0]);
    }
    return {};
}

// Uncompressed rows: their stride, and a file long enough for them.
Cause checkRowsFit(quint64 fileSize, BmpHeader &h)
{
    if (h.layout != BmpLayout::Rows)
        return {};
    const quint64 rowBits = quint64(h.width) * quint64(h.bitCount);
    h.rowStride = (rowBits + 31) / 32 * 4;
    const quint64 lastRow = (rowBits + 7) / 8; // the last row's padding may be left out
    const quint64 room = fileSize - h.dataOffset;
    if (room < lastRow || (room - lastRow) / h.rowStride < quint64(h.height - 1))
        return causes::truncated();
    return {};
}

} // namespace

BmpParse parseBmpHeader(Bytes head, quint64 fileSize)
{
    if (head.size() > fileSize)
        head = head.first(fileSize);
    if (!has(head, 0, FileHeaderSize + 4))
        return refuse(causes::truncated());
    if (head[0] != 'B' || head[1] != 'M')
        return refuse(causes::badHeader());
    const quint32 storedOffset = le32(&head[10]);
    BmpHeader h;
    h.headerSize = le32(&head[14]);
    if (h.headerSize < 12 || (h.headerSize > 12 && h.headerSize < 16) || h.headerSize > MaxHeaderSize)
        return refuse(causes::badHeader());
    if (!has(head, FileHeaderSize, h.headerSize))
        return refuse(causes::truncated());
    const uchar *const info = &head[FileHeaderSize];

    InfoFields fields;
    if (Cause refused = readInfoHeader(info, h, fields); !refused.isEmpty())
        return refuse(std::move(refused));
    if (Cause refused = refusedKind(h); !refused.isEmpty())
        return refuse(std::move(refused));
    quint64 headersEnd = FileHeaderSize + h.headerSize;
    if (Cause refused = readCompression(head, info, h, headersEnd); !refused.isEmpty())
        return refuse(std::move(refused));
    if (Cause refused = readColourTable(head, fileSize, storedOffset, headersEnd, fields, h); !refused.isEmpty())
        return refuse(std::move(refused));
    if (Cause refused = checkRowsFit(fileSize, h); !refused.isEmpty())
        return refuse(std::move(refused));
    return {h, {}};
}

} // namespace picunite::imagefiles
