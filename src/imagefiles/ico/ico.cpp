#include "imagefiles/ico/icofile.h"

#include "base/pixelform.h"
#include "imagefiles/bmp/bmpheader.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/png/pngfile.h"

#include <QByteArray>

#include <algorithm>
#include <bit>
#include <vector>

// ICO and CUR (Microsoft's icon resource format): a 6-byte directory header, 16 bytes per image
// (width, height, colour count, reserved, planes or hotspot, bit count or hotspot, bytes in the
// resource, its offset), then the images. An image is a whole PNG file, or a BITMAPINFOHEADER-style
// DIB without a file header whose height counts the colour (XOR) rows and the 1-bit AND mask
// rows below them, both bottom-up with rows padded to 4 bytes. The directory's sizes, bit counts
// and byte counts are often wrong (0 stands for 256, a cursor keeps its hotspot there, writers put
// the header's size alone as the bytes in the resource), so each image's own header says what it
// holds, and it is read from its offset as far as the file goes.
namespace picunite::imagefiles {

namespace {

constexpr quint64 DirectoryHeaderSize = 6;
constexpr quint64 EntrySize = 16;
constexpr quint64 BmpFileHeaderSize = 14;

struct Candidate
{
    Bytes data;
    bool png = false;
    qint64 width = 0; // 0 when the image's header could not be read
    qint64 height = 0;
    int depth = 0;
};

// The image's size and depth from its own header; a header we cannot read leaves them 0, so that
// the image is chosen only when no other can be.
void look(Candidate &c)
{
    if (c.png) {
        if (const std::optional<PictureHeader> header = png::header(c.data)) {
            // Capped far beyond any size we read, so that the area stays in range.
            c.width = std::min<qint64>(header->width, qint64(1) << 30);
            c.height = std::min<qint64>(header->height, qint64(1) << 30);
            c.depth = header->depth;
        }
        return;
    }
    if (!has(c.data, 0, 16))
        return;
    const quint32 headerSize = le32(&c.data[0]);
    if (headerSize == 12) {
        c.width = le16(&c.data[4]);
        c.height = le16(&c.data[6]) / 2;
        c.depth = le16(&c.data[10]);
    } else if (headerSize >= 16 && has(c.data, 0, headerSize)) {
        c.width = les32(&c.data[4]);
        c.height = std::abs(qint64(les32(&c.data[8]))) / 2;
        c.depth = le16(&c.data[14]);
    }
    if (c.width <= 0 || c.height <= 0)
        c.width = c.height = c.depth = 0;
}

// One channel of a masked pixel, widened or narrowed to 8 bits by rounding, its width that of the
// mask from its lowest to its highest set bit (as bmp/bmpread.cpp reads bit fields).
class Channel
{
public:
    explicit Channel(quint32 mask)
        : m_mask(mask)
        , m_shift(mask ? std::countr_zero(mask) : 0)
        , m_max(mask ? ~quint32(0) >> std::countl_zero(mask >> m_shift) : 1)
    { }
    bool present() const { return m_mask != 0; }
    uchar operator()(quint32 pixel) const
    {
        return uchar((quint64((pixel & m_mask) >> m_shift) * 255 + m_max / 2) / m_max);
    }

private:
    quint32 m_mask;
    int m_shift;
    quint32 m_max;
};

// A DIB image: its header parsed as a BMP file's (the height halved to the colour rows alone),
// the colour rows, then the AND mask, which gives the transparency of every depth but 32 bits;
// a 32-bit image carries its own alpha, unless every alpha byte is 0 (written by tools that use
// the mask alone), when the mask decides there too.
// The DIB's header read as a BMP file's, with a BMP file header in front whose data offset is 0:
// the pixels then follow the colour table, as in a packed DIB. Its height, that of the colours
// and the mask together, is halved to the colours'.
BmpParse parseDibHeader(Bytes dib)
{
    QByteArray head(qsizetype(BmpFileHeaderSize), '\0');
    head[0] = 'B';
    head[1] = 'M';
    head += QByteArray(reinterpret_cast<const char *>(dib.data()),
        qsizetype(std::min<quint64>(dib.size(), BmpHeadBytes - BmpFileHeaderSize)));
    uchar *info = reinterpret_cast<uchar *>(head.data()) + BmpFileHeaderSize;
    if (le32(info) == 12) {
        qToLittleEndian<quint16>(quint16(le16(info + 6) / 2), info + 6);
    } else if (le32(info) >= 16) {
        qToLittleEndian<qint32>(les32(info + 8) / 2, info + 8);
    }
    return parseBmpHeader(
        {reinterpret_cast<const uchar *>(head.constData()), std::size_t(head.size())}, BmpFileHeaderSize + dib.size());
}

// Row `fileRow` of the DIB's rows, in the picture.
QRgb *dibRow(QImage &image, const BmpHeader &h, int fileRow)
{
    return reinterpret_cast<QRgb *>(image.scanLine(h.topDown ? fileRow : image.height() - 1 - fileRow));
}

// The colour rows from `dataAt` into `image`; true when a 32-bit alpha channel gives the
// transparency (some pixel of it not fully transparent), else the AND mask is to give it.
bool readDibColours(Bytes dib, const BmpHeader &h, quint64 dataAt, QImage &image)
{
    const int width = image.width();
    const int height = image.height();
    // 32 bits: the alpha mask of a V4/V5 header, else the fourth byte when the colours are the
    // plain 8-8-8 ones.
    const bool plainMasks = h.redMask == 0x00FF0000u && h.greenMask == 0x0000FF00u && h.blueMask == 0x000000FFu;
    const quint32 alphaMask = h.bitCount != 32 ? 0 : h.alphaMask ? h.alphaMask : plainMasks ? 0xFF000000u : 0;
    const Channel red(h.redMask), green(h.greenMask), blue(h.blueMask), alpha(alphaMask);
    bool anyAlpha = false;
    for (int r = 0; r < height; ++r) {
        const uchar *in = &dib[dataAt + quint64(r) * h.rowStride];
        QRgb *out = dibRow(image, h, r);
        for (int x = 0; x < width; ++x) {
            switch (h.bitCount) {
            case 1:
            case 2:
            case 4:
            case 8: {
                const int bits = h.bitCount;
                const quint64 bit = quint64(x) * quint64(bits);
                const uint index = (in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                out[x] = h.palette[index] | 0xFF000000u;
                break;
            }
            case 16: {
                const quint32 v = le16(in + 2 * x);
                out[x] = qRgb(red(v), green(v), blue(v));
                break;
            }
            case 24:
                out[x] = qRgb(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
                break;
            default: {
                const quint32 v = le32(in + 4 * x);
                const uchar a = alpha.present() ? alpha(v) : 255;
                anyAlpha = anyAlpha || a != 0;
                out[x] = qRgba(red(v), green(v), blue(v), a);
                break;
            }
            }
        }
    }
    return alpha.present() && anyAlpha;
}

// The AND mask from `maskAt`: a set bit is a transparent pixel (whose colour the screen's would
// be XORed with, and which browsers leave transparent).
void applyAndMask(Bytes dib, const BmpHeader &h, quint64 maskAt, quint64 maskStride, QImage &image)
{
    const int width = image.width();
    for (int r = 0; r < image.height(); ++r) {
        const uchar *mask = &dib[maskAt + quint64(r) * maskStride];
        QRgb *out = dibRow(image, h, r);
        for (int x = 0; x < width; ++x)
            out[x] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : out[x] | 0xFF000000u;
    }
}

ReadResult readDib(Bytes dib, const ReadOptions &options)
{
    if (!has(dib, 0, 16))
        return {{}, causes::truncated()};
    const BmpParse parsed = parseDibHeader(dib);
    if (!parsed.header)
        return {{}, parsed.cause};
    const BmpHeader &h = *parsed.header;
    if (h.layout != BmpLayout::Rows)
        return {{}, causes::unsupportedVariant()};
    if (const Cause refused = sizeRefusal(h.width, h.height, options.limits); !refused.isEmpty())
        return {{}, refused};
    const quint64 dataAt = h.dataOffset - BmpFileHeaderSize;
    const quint64 maskStride = (quint64(h.width) + 31) / 32 * 4;
    const quint64 maskAt = dataAt + h.rowStride * quint64(h.height);
    // The colour rows must be whole; the mask only where it gives the transparency (below).
    if (!has(dib, dataAt, h.rowStride * quint64(h.height)))
        return {{}, causes::truncated()};
    const bool maskWhole = has(dib, maskAt, maskStride * quint64(h.height));
    if (h.bitCount != 32 && !maskWhole)
        return {{}, causes::truncated()};

    const int width = int(h.width);
    const int height = int(h.height);
    QImage image = newPicture(width, height, QImage::Format_ARGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (!readDibColours(dib, h, dataAt, image)) {
        if (!maskWhole)
            return {{}, causes::truncated()};
        applyAndMask(dib, h, maskAt, maskStride, image);
    }
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

} // namespace

ReadResult readIco(Bytes file, const ReadOptions &options)
{
    if (!has(file, 0, DirectoryHeaderSize))
        return {{}, causes::truncated()};
    const quint64 count = le16(&file[4]);
    if (count == 0)
        return {{}, causes::damaged()};
    if (!has(file, DirectoryHeaderSize, count * EntrySize))
        return {{}, causes::truncated()};

    // Each image is read from its offset as far as its own header asks, within the file: the
    // entry's byte count is not trusted (a cursor's may give the header's size alone, a 32-bit
    // icon's may leave out the mask its alpha makes unneeded). An image that starts past the end
    // has no header to read, so it is chosen only when no other can be, and then refused.
    std::vector<Candidate> candidates(count);
    for (quint64 i = 0; i < count; ++i) {
        const uchar *entry = &file[DirectoryHeaderSize + i * EntrySize];
        const quint64 offset = le32(entry + 12);
        Candidate &c = candidates[i];
        c.data = offset < file.size() ? file.subspan(offset) : Bytes{};
        c.png = png::matches(c.data);
        look(c);
    }
    // The largest, then the deepest, then the first.
    const Candidate *chosen = &candidates[0];
    for (const Candidate &c : candidates) {
        const qint64 area = c.width * c.height;
        const qint64 best = chosen->width * chosen->height;
        if (area > best || (area == best && c.depth > chosen->depth))
            chosen = &c;
    }
    if (chosen->png)
        return readPng(chosen->data, options);
    return readDib(chosen->data, options);
}

} // namespace picunite::imagefiles
