/*
 * Decodes a BMP held in memory along one of three paths: a run-length decoder, a fast path for
 * plain 24-bit files, and Qt's reader for the rest. Before a path is chosen, checkBmp refuses
 * pictures over the size limits and files too short for their pixels, so that nothing is allocated
 * for them. The steps share one device, but each parses the header afresh and seeks to the place
 * it needs, so none depends on the position another left behind.
 */
#include "causes.h"
#include "codecs.h"

#include <QBuffer>
#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace picunite::imagefiles {

namespace {

struct DecodedImage
{
    QImage image;
    QString cause; // when image is null
};

// A short read counts as a failure, so true means that all `size` bytes were filled.
bool readAt(QIODevice &device, qint64 offset, void *into, qint64 size)
{
    return device.seek(offset) && device.read(static_cast<char *>(into), size) == size;
}

quint16 le16(const uchar *p)
{
    return qFromLittleEndian<quint16>(p);
}
quint32 le32(const uchar *p)
{
    return qFromLittleEndian<quint32>(p);
}
qint32 les32(const uchar *p)
{
    return qFromLittleEndian<qint32>(p);
}

enum BmpCompression : quint32 { BiRgb = 0, BiRle8 = 1, BiRle4 = 2, BiBitfields = 3, BiAlphaBitfields = 6 };

// Header fields as the file states them, before any range check. The 12-byte header has no
// compression or colour count, so these keep their defaults.
struct BmpInfo
{
    quint32 dataOffset = 0;
    quint32 headerSize = 0;
    // The sides are 64 bits wide so that std::abs of the smallest 32-bit height does not overflow.
    qint64 width = 0;
    qint64 height = 0; // negative: rows top-down
    quint16 planes = 1;
    quint16 bitCount = 0;
    quint32 compression = BiRgb;
    quint32 colorsUsed = 0;
};

// The first 18 bytes give the header's size, which decides how much to read next. The second read
// starts at 14 again, so an index into `head` equals the offset in the file.
bool readBmpInfo(QIODevice &device, BmpInfo &info)
{
    uchar head[14 + 40] = {};
    if (!readAt(device, 0, head, 14 + 4) || head[0] != 'B' || head[1] != 'M')
        return false;
    info.dataOffset = le32(head + 10);
    info.headerSize = le32(head + 14);
    if (info.headerSize == 12) {
        if (!readAt(device, 14, head + 14, 12))
            return false;
        // This header stores unsigned 16-bit sides, so its height is never negative and its rows
        // count as bottom-up.
        info.width = le16(head + 18);
        info.height = le16(head + 20);
        info.planes = le16(head + 22);
        info.bitCount = le16(head + 24);
        return true;
    }
    // Longer headers begin with the same 40 bytes; whatever follows those is not read.
    if (info.headerSize < 40 || !readAt(device, 14, head + 14, 40))
        return false;
    info.width = les32(head + 18);
    info.height = les32(head + 22);
    info.planes = le16(head + 26);
    info.bitCount = le16(head + 28);
    info.compression = le32(head + 30);
    info.colorsUsed = le32(head + 46);
    return true;
}

// A block-buffered forward reader, so that byte-wise parsing of a large file stays cheap.
class ByteStream
{
public:
    ByteStream(QIODevice &device, qint64 offset)
        : m_device(device)
    {
        m_ok = device.seek(offset);
    }

    // Refills the buffer only once it is used up. A read that brings nothing clears m_ok, and
    // later calls then fail without touching the device.
    bool next(uchar &byte)
    {
        if (m_pos == m_end) {
            if (!m_ok)
                return false;
            const qint64 got = m_device.read(reinterpret_cast<char *>(m_buffer), sizeof m_buffer);
            if (got <= 0)
                return m_ok = false;
            m_pos = 0;
            m_end = got;
        }
        byte = m_buffer[m_pos++];
        return true;
    }

    bool skip(qint64 count)
    {
        const qint64 buffered = std::min(count, m_end - m_pos);
        m_pos += buffered;
        count -= buffered;
        if (count == 0)
            return true;
        m_ok = m_ok && m_device.seek(m_device.pos() + count);
        return m_ok;
    }

private:
    QIODevice &m_device;
    uchar m_buffer[64 * 1024];
    qint64 m_pos = 0;
    qint64 m_end = 0;
    bool m_ok = true;
};

// An empty result means no objection, not that the file is sound: headers with impossible sides
// pass too and are left to the decoders.
QString checkBmp(QIODevice &device, qint64 fileSize, const SizeLimits &limits)
{
    BmpInfo info;
    if (!readBmpInfo(device, info))
        return {}; // the decoder gives the precise error for a broken header
    if (info.width <= 0 || info.height == 0)
        return {};
    // Comes before the length checks, so a picture that is both too large and cut short is
    // reported as too large.
    if (const QString refused = sizeRefusal(info.width, std::abs(info.height), limits); !refused.isEmpty())
        return refused;
    if (info.dataOffset >= quint64(fileSize))
        return causes::truncated();
    // Run-length data has no length that follows from the sides, so only formats with fixed-size
    // rows go on to the check below.
    if (info.compression != BiRgb && info.compression != BiBitfields && info.compression != BiAlphaBitfields)
        return {};
    // Width 5 at 4 bits per pixel is 20 bits, (20 + 31) / 32 = 1 word, so 4 bytes a row.
    const qint64 rowBytes = (info.width * info.bitCount + 31) / 32 * 4;
    if (qint64(info.dataOffset) + rowBytes * std::abs(info.height) > fileSize)
        return causes::truncated();
    return {};
}

// Compression and depth must agree. A file where they do not is refused by plainBmp24 as well, and
// so ends up with Qt's reader.
bool isRunLengthBmp(QIODevice &device)
{
    BmpInfo info;
    return readBmpInfo(device, info) && info.headerSize >= 40
        && ((info.compression == BiRle8 && info.bitCount == 8) || (info.compression == BiRle4 && info.bitCount == 4));
}

// Reads the stream in byte pairs: a nonzero count repeats the second byte's colour, a zero count
// makes the second byte an escape code. `x` and `line` hold the position between pairs. A stream
// that ends before the last row is done, without an end-of-picture code, makes the whole result
// truncated; the partial picture is dropped.
DecodedImage decodeRunLengthBmp(QIODevice &device, qint64 fileSize)
{
    BmpInfo info;
    if (!readBmpInfo(device, info) || info.width <= 0 || info.height == 0)
        return {{}, causes::badHeader()};
    // checkBmp has held the size to the caller's limits.
    const QSize size(int(info.width), int(std::abs(info.height)));
    if (info.dataOffset >= quint64(fileSize))
        return {{}, causes::truncated()};

    const bool four = info.compression == BiRle4;
    const int paletteSize = four ? 16 : 256;
    // A count of 0 means a full palette, and larger counts are cut to the table: 300 colours at 8
    // bits read 256 entries.
    const quint32 declared
        = info.colorsUsed == 0 ? quint32(paletteSize) : std::min<quint32>(info.colorsUsed, paletteSize);
    // The table has its full 16 or 256 entries whatever the file declares, so any index from the
    // stream is within it; undeclared colours are opaque black.
    std::vector<QRgb> palette(paletteSize, 0xFF000000u);
    std::vector<uchar> entries(declared * 4);
    if (!readAt(device, 14 + info.headerSize, entries.data(), qint64(entries.size())))
        return {{}, causes::truncated()};
    // Each entry takes four bytes, B G R and one that is ignored.
    for (quint32 i = 0; i < declared; ++i)
        palette[i] = qRgb(entries[i * 4 + 2], entries[i * 4 + 1], entries[i * 4]);

    // Pixels that the stream skips (deltas, early ends of line or of the picture) take colour 0.
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    image.fill(palette[0]);

    const int width = size.width();
    const int height = size.height();
    const bool bottomUp = info.height > 0;
    int x = 0;
    int line = 0; // rows in file order
    // Pixels outside the picture are dropped but still advance x, because deltas and absolute runs
    // may carry the position past the row's end.
    auto put = [&](uchar index) {
        if (x < width && line < height) {
            const int y = bottomUp ? height - 1 - line : line;
            reinterpret_cast<QRgb *>(image.scanLine(y))[x] = palette[index];
        }
        ++x;
    };

    ByteStream in(device, info.dataOffset);
    uchar count = 0;
    uchar value = 0;
    // Leaving the last row ends the loop, so a missing end-of-picture code after it does no harm.
    while (line < height) {
        if (!in.next(count) || !in.next(value))
            return {{}, causes::truncated()};
        if (count > 0) {
            // Runs that reach past the row are clipped there.
            for (int i = 0; i < count && x < width; ++i)
                put(four ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
            continue;
        }
        switch (value) {
        case 0: // end of line
            x = 0;
            ++line;
            break;
        case 1: // end of picture: the rest keeps colour 0
            return {std::move(image), {}};
        case 2: { // delta
            uchar dx = 0;
            uchar dy = 0;
            if (!in.next(dx) || !in.next(dy))
                return {{}, causes::truncated()};
            x += dx;
            // Counted in file order, so in a bottom-up picture this moves upwards. A delta that
            // reaches `height` or passes it ends the loop, and the picture counts as complete.
            line += dy;
            break;
        }
        default: { // absolute run of `value` pixels, padded to 16 bits
            const int pixels = value;
            // Five 4-bit pixels take (5 + 1) / 2 = 3 bytes; the low half of the third is not a
            // pixel, and as 3 is odd, a padding byte is read after the run.
            const int bytes = four ? (pixels + 1) / 2 : pixels;
            uchar byte = 0;
            for (int i = 0; i < bytes; ++i) {
                if (!in.next(byte))
                    return {{}, causes::truncated()};
                if (four) {
                    put(byte >> 4);
                    if (2 * i + 1 < pixels)
                        put(byte & 0x0F);
                } else {
                    put(byte);
                }
            }
            if ((bytes & 1) && !in.next(byte))
                return {{}, causes::truncated()};
            break;
        }
        }
    }
    return {std::move(image), {}};
}

// The common BMP that decodePlainBmp24 takes: a 40-byte header, one plane, 24 bits, uncompressed.
std::optional<BmpInfo> plainBmp24(QIODevice &device)
{
    BmpInfo info;
    // The smallest 32-bit height is turned away because decodePlainBmp24 narrows the absolute
    // value to int, where it would not fit.
    if (!readBmpInfo(device, info) || info.headerSize != 40 || info.planes != 1 || info.bitCount != 24
        || info.compression != BiRgb || info.width <= 0 || info.height == 0
        || info.height == std::numeric_limits<qint32>::min())
        return std::nullopt;
    return info;
}

DecodedImage decodePlainBmp24(QIODevice &device, qint64 fileSize)
{
    const std::optional<BmpInfo> info = plainBmp24(device);
    if (!info)
        return {{}, causes::badHeader()};
    const int width = int(info->width);
    const int height = int(std::abs(info->height));
    const qint64 rowBytes = (qint64(width) * 24 + 31) / 32 * 4;
    // Measures the whole pixel area against the file before the image is allocated.
    if (qint64(info->dataOffset) + rowBytes * height > fileSize || !device.seek(info->dataOffset))
        return {{}, causes::truncated()};
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};

    // Whole rows at a time, about a mebibyte per read.
    const int rowsPerRead = int(std::clamp<qint64>((1 << 20) / rowBytes, 1, height));
    std::vector<uchar> buffer(std::size_t(rowBytes * rowsPerRead));
    uchar *const bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    for (int done = 0; done < height;) {
        const int rows = std::min(rowsPerRead, height - done);
        if (device.read(reinterpret_cast<char *>(buffer.data()), rowBytes * rows) != rowBytes * rows)
            return {{}, causes::truncated()};
        for (int i = 0; i < rows; ++i, ++done) {
            const uchar *in = buffer.data() + rowBytes * i;
            auto *out = reinterpret_cast<quint32 *>(bits + stride * (info->height > 0 ? height - 1 - done : done));
            for (int x = 0; x < width; ++x, in += 3)
                out[x] = 0xFF000000u | quint32(in[2]) << 16 | quint32(in[1]) << 8 | in[0];
        }
    }
    return {std::move(image), {}};
}

} // namespace

// The order matters: decodeRunLengthBmp narrows the sides to int and relies on checkBmp having
// run. Once one of the two decoders here has taken the file, its failure is final; Qt's reader is
// not tried after it.
ReadResult readBmp(Bytes file, const ReadOptions &options)
{
    // fromRawData wraps the caller's bytes without copying them, so `file` must stay alive while
    // the device is in use.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    const qint64 fileSize = qint64(file.size());
    if (const QString refused = checkBmp(device, fileSize, options.limits); !refused.isEmpty())
        return {{}, refused};
    std::optional<DecodedImage> decoded;
    if (isRunLengthBmp(device))
        decoded = decodeRunLengthBmp(device, fileSize);
    else if (plainBmp24(device))
        decoded = decodePlainBmp24(device, fileSize);
    if (decoded)
        return {std::move(decoded->image), decoded->cause};
    return readWithQt(file, "bmp", options);
}

} // namespace picunite::imagefiles
