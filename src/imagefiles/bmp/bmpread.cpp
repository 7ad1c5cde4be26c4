#include "base/pixelform.h"
#include "imagefiles/bmp/bmpfile.h"
#include "imagefiles/bmp/bmpheader.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

// Every BMP is decoded here, straight into the picture's buffer: the header parse has bounded the
// rows by the file, and the run-length decoder bounds its position at every step.
namespace picunite::imagefiles {

namespace {

// One channel of a bit-field pixel, widened or narrowed to 8 bits: v of n bits becomes
// round(v * 255 / (2^n - 1)). The width n is that of the mask from its lowest to its highest set bit.
class Channel
{
public:
    explicit Channel(quint32 mask)
        : m_mask(mask)
    {
        if (mask == 0)
            return;
        m_shift = std::countr_zero(mask);
        const int bits = 32 - std::countl_zero(mask >> m_shift);
        m_max = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        if (bits <= 16) {
            m_table.resize(std::size_t(m_max) + 1);
            for (quint32 v = 0; v <= m_max; ++v)
                m_table[v] = scale(v);
        }
    }

    // `absent` when the mask is empty: 0 for a colour, 255 for alpha.
    uchar operator()(quint32 pixel, uchar absent = 0) const
    {
        if (m_mask == 0)
            return absent;
        const quint32 v = (pixel & m_mask) >> m_shift;
        return m_table.empty() ? scale(v) : m_table[v];
    }

private:
    uchar scale(quint32 v) const { return uchar((quint64(v) * 510 + m_max) / (quint64(m_max) * 2)); }

    quint32 m_mask = 0;
    int m_shift = 0;
    quint32 m_max = 1;
    std::vector<uchar> m_table;
};

struct Target
{
    uchar *bits;
    qsizetype stride;
    int height;
    bool topDown;

    // Rows are numbered in file order.
    QRgb *row(qint64 fileRow) const
    {
        const qint64 y = topDown ? fileRow : height - 1 - fileRow;
        return reinterpret_cast<QRgb *>(bits + stride * y);
    }
};

void indexedRow(const uchar *in, QRgb *out, int width, int bitCount, const std::array<QRgb, 256> &palette)
{
    if (bitCount == 8) {
        for (int x = 0; x < width; ++x)
            out[x] = palette[in[x]];
        return;
    }
    // Pixels from the high bits of each byte down.
    const int perByte = 8 / bitCount;
    const uint mask = (1u << bitCount) - 1;
    int x = 0;
    for (; x + perByte <= width; ++in) {
        const uint byte = *in;
        for (int shift = 8 - bitCount; shift >= 0; shift -= bitCount)
            out[x++] = palette[(byte >> shift) & mask];
    }
    for (int shift = 8 - bitCount; x < width; shift -= bitCount)
        out[x++] = palette[(*in >> shift) & mask];
}

// Four pixels from three little-endian words at a time.
void bgrRow(const uchar *in, QRgb *out, int width)
{
    int x = 0;
    for (; x + 4 <= width; x += 4, in += 12) {
        const quint32 w0 = le32(in);
        const quint32 w1 = le32(in + 4);
        const quint32 w2 = le32(in + 8);
        out[x] = 0xFF000000u | w0;
        out[x + 1] = 0xFF000000u | w0 >> 24 | w1 << 8;
        out[x + 2] = 0xFF000000u | w1 >> 16 | w2 << 16;
        out[x + 3] = 0xFF000000u | w2 >> 8;
    }
    for (; x < width; ++x, in += 3)
        out[x] = 0xFF000000u | quint32(in[2]) << 16 | quint32(in[1]) << 8 | in[0];
}

void bgrxRow(const uchar *in, QRgb *out, int width)
{
    for (int x = 0; x < width; ++x, in += 4)
        out[x] = 0xFF000000u | le32(in);
}

// Little-endian BGRA is the byte order of Format_ARGB32 itself.
void bgraRow(const uchar *in, QRgb *out, int width)
{
    for (int x = 0; x < width; ++x, in += 4)
        out[x] = le32(in);
}

struct Masked
{
    Channel red, green, blue, alpha;

    explicit Masked(const BmpHeader &h)
        : red(h.redMask)
        , green(h.greenMask)
        , blue(h.blueMask)
        , alpha(h.alphaMask)
    { }

    QRgb operator()(quint32 pixel) const { return qRgba(red(pixel), green(pixel), blue(pixel), alpha(pixel, 255)); }
};

void maskedRow(const uchar *in, QRgb *out, int width, int bitCount, const Masked &masked)
{
    if (bitCount == 16) {
        for (int x = 0; x < width; ++x, in += 2)
            out[x] = masked(le16(in));
    } else {
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = masked(le32(in));
    }
}

// Every 16-bit value's colour, looked up rather than put together pixel by pixel; worth building
// once a picture has as many pixels as the table has entries.
constexpr qint64 SixteenBitTablePixels = 65536;

std::vector<QRgb> sixteenBitColours(const Masked &masked)
{
    std::vector<QRgb> colours(65536);
    for (quint32 v = 0; v < 65536; ++v)
        colours[v] = masked(v);
    return colours;
}

void sixteenBitRow(const uchar *in, QRgb *out, int width, const std::vector<QRgb> &colours)
{
    for (int x = 0; x < width; ++x, in += 2)
        out[x] = colours[le16(in)];
}

void decodeRows(Bytes file, const BmpHeader &h, const Target &target)
{
    const int width = int(h.width);
    const uchar *const data = file.data() + h.dataOffset;
    const bool plain32 = h.bitCount == 32 && h.redMask == 0x00FF0000u && h.greenMask == 0x0000FF00u
        && h.blueMask == 0x000000FFu && (h.alphaMask == 0 || h.alphaMask == 0xFF000000u);
    std::optional<Masked> masked;
    if ((h.bitCount == 16 || h.bitCount == 32) && !plain32)
        masked.emplace(h);
    const bool lookUp = h.bitCount == 16 && h.width * h.height >= SixteenBitTablePixels;
    const std::vector<QRgb> colours = lookUp ? sixteenBitColours(*masked) : std::vector<QRgb>{};
    for (qint64 row = 0; row < h.height; ++row) {
        const uchar *in = data + quint64(row) * h.rowStride;
        QRgb *out = target.row(row);
        if (h.bitCount <= 8)
            indexedRow(in, out, width, h.bitCount, h.palette);
        else if (h.bitCount == 24)
            bgrRow(in, out, width);
        else if (lookUp)
            sixteenBitRow(in, out, width, colours);
        else if (masked)
            maskedRow(in, out, width, h.bitCount, *masked);
        else if (h.hasAlpha())
            bgraRow(in, out, width);
        else
            bgrxRow(in, out, width);
    }
}

// RLE8 and RLE4. The position is held inside the picture at every step: a run or an absolute run is
// clipped at the row's end, a delta stops at the row's end and at the last row, and an end of line or
// delta that passes the last row ends the picture. Pixels the stream never sets keep table entry 0.
Cause decodeRunLength(Bytes file, const BmpHeader &h, const Target &target)
{
    const bool four = h.layout == BmpLayout::Rle4;
    const quint32 width = quint32(h.width);
    const quint64 height = quint64(h.height);
    const auto &palette = h.palette;
    const uchar *p = file.data() + h.dataOffset;
    const uchar *const end = file.data() + file.size();
    quint32 x = 0;
    quint64 line = 0;
    QRgb *row = target.row(0);
    while (line < height) {
        if (end - p < 2)
            return causes::truncated();
        const uint count = p[0];
        const uint value = p[1];
        p += 2;
        if (count > 0) {
            const quint32 n = std::min<quint32>(count, width - x);
            if (four) {
                const QRgb pair[2] = {palette[value >> 4], palette[value & 0x0F]};
                for (quint32 i = 0; i < n; ++i)
                    row[x + i] = pair[i & 1];
            } else {
                std::fill_n(row + x, n, palette[value]);
            }
            x += n;
            continue;
        }
        switch (value) {
        case 0: // end of line
            x = 0;
            if (++line < height)
                row = target.row(qint64(line));
            break;
        case 1: // end of picture
            return {};
        case 2: // delta: right and down
            if (end - p < 2)
                return causes::truncated();
            x = std::min<quint32>(width, x + p[0]);
            line += p[1];
            p += 2;
            if (line < height)
                row = target.row(qint64(line));
            break;
        default: { // an absolute run of `value` pixels, padded to 16 bits
            const quint32 bytes = four ? (value + 1) / 2 : value;
            if (quint64(end - p) < bytes)
                return causes::truncated();
            const quint32 n = std::min<quint32>(value, width - x);
            if (four) {
                for (quint32 i = 0; i < n; ++i)
                    row[x + i] = palette[(i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4)];
            } else {
                for (quint32 i = 0; i < n; ++i)
                    row[x + i] = palette[p[i]];
            }
            x += n;
            p += bytes;
            if ((bytes & 1) && p < end)
                ++p;
            break;
        }
        }
    }
    return {};
}

} // namespace

ReadResult readBmp(Bytes file, const ReadOptions &options)
{
    BmpParse parsed = parseBmpHeader(file);
    if (!parsed.header)
        return {{}, parsed.cause};
    const BmpHeader &h = *parsed.header;
    if (const Cause refused = sizeRefusal(h.width, h.height, options.limits); !refused.isEmpty())
        return {{}, refused};
    QImage image = newPicture(int(h.width), int(h.height), h.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    const Target target{image.bits(), image.bytesPerLine(), int(h.height), h.topDown};
    if (h.layout == BmpLayout::Rows) {
        decodeRows(file, h, target);
    } else {
        image.fill(h.palette[0]);
        if (Cause cause = decodeRunLength(file, h, target); !cause.isEmpty())
            return {{}, std::move(cause)};
    }
    if (h.hasAlpha())
        image = toStoredForm(std::move(image));
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
