/*
 * Turns a 32-bit image into an uncompressed 24-bit bitmap and hands it to a sink from front to
 * back, without seeking. writeBmp24 has fitsBmp rule out sizes the header cannot record, then
 * writes the header, then packs rows into one reused buffer. Size check, header and row packer
 * share one row-length rule, rowBytesFor, so the sizes recorded match the bytes written. A refused
 * write ends the job at once with false; what reached the sink before it is not undone here.
 */
#include "imagefiles/bmp/bmpwrite.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace picunite::imagefiles {

namespace {

qint64 rowBytesFor(qint64 width)
{
    // Bits rounded up to whole 32-bit words, then counted in bytes: width 5 is 120 bits, (120 +
    // 31) / 32 = 4 words, 16 bytes.
    return (width * 24 + 31) / 32 * 4;
}

} // namespace

qint64 bmp24FileSize(qint64 width, qint64 height)
{
    return 14 + 40 + rowBytesFor(width) * height;
}

bool fitsBmp(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width <= std::numeric_limits<qint32>::max()
        && height <= std::numeric_limits<qint32>::max()
        && bmp24FileSize(width, height) <= qint64(std::numeric_limits<quint32>::max());
}

void bmp24Header(uchar (&head)[54], qint64 width, qint64 height, int dotsPerMeterX, int dotsPerMeterY)
{
    const qint64 pixelBytes = rowBytesFor(width) * height;
    std::memset(head, 0, sizeof head);
    head[0] = 'B';
    head[1] = 'M';
    qToLittleEndian(quint32(14 + 40 + pixelBytes), head + 2);
    qToLittleEndian(quint32(14 + 40), head + 10);
    qToLittleEndian(quint32(40), head + 14);
    qToLittleEndian(quint32(width), head + 18);
    qToLittleEndian(quint32(height), head + 22);
    qToLittleEndian(quint16(1), head + 26);
    qToLittleEndian(quint16(24), head + 28);
    qToLittleEndian(quint32(pixelBytes), head + 34);
    // An image without a resolution gives 0 here; 2834 dots per metre, about 72 per inch, takes
    // its place, for each axis on its own.
    qToLittleEndian(quint32(dotsPerMeterX ? dotsPerMeterX : 2834), head + 38);
    qToLittleEndian(quint32(dotsPerMeterY ? dotsPerMeterY : 2834), head + 42);
}

void packBmp24Row(const quint32 *in, int width, uchar *out)
{
    uchar *const start = out;
    int x = 0;
    // Four pixels B G R A into three words B G R B | G R B G | R B G R, stored one by one: an
    // array assembled on the stack and copied at once stalls on store forwarding.
    for (; x + 4 <= width; x += 4, out += 12) {
        const quint32 p0 = in[x], p1 = in[x + 1], p2 = in[x + 2], p3 = in[x + 3];
        // As little-endian words: p0's alpha is masked off to make room for p1's B, and the shift
        // by 24 pushes the rest of p1 out. In w2 the shift by 8 drops p3's alpha the same way.
        const quint32 w0 = (p0 & 0xFFFFFFu) | (p1 << 24);
        const quint32 w1 = ((p1 >> 8) & 0xFFFFu) | (p2 << 16);
        const quint32 w2 = ((p2 >> 16) & 0xFFu) | (p3 << 8);
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
    for (; x < width; ++x, out += 3) {
        const quint32 pixel = in[x];
        out[0] = uchar(pixel);
        out[1] = uchar(pixel >> 8);
        out[2] = uchar(pixel >> 16);
    }
    const qint64 padded = rowBytesFor(width);
    // `out` now stands just past the last pixel, so the difference is the padding: width 5 has
    // written 15 of 16 bytes and one zero follows.
    std::memset(out, 0, std::size_t(padded - (out - start)));
}

bool writeBmp24(const QImage &image, Sink &sink)
{
    const int width = image.width();
    const int height = image.height();
    if (!fitsBmp(width, height))
        return false;
    uchar head[54];
    bmp24Header(head, width, height, image.dotsPerMeterX(), image.dotsPerMeterY());
    if (!sink.write(head, sizeof head))
        return false;

    // Whole rows, a quarter mebibyte at a time: the buffer stays in the cache.
    const qint64 rowBytes = rowBytesFor(width);
    // At least one row however wide, and no more than the image has: at width 1000 a row is 3000
    // bytes, so 262144 / 3000 gives 87 rows.
    const int rowsPerWrite = int(std::clamp<qint64>((256 << 10) / rowBytes, 1, height));
    std::vector<uchar> buffer(std::size_t(rowBytes * rowsPerWrite));
    for (int done = 0; done < height;) {
        const int rows = std::min(rowsPerWrite, height - done);
        // `done` advances with each row, not each batch, since it also picks the source row:
        // height 3 reads rows 2, 1, 0.
        for (int i = 0; i < rows; ++i, ++done)
            packBmp24Row(reinterpret_cast<const quint32 *>(image.constScanLine(height - 1 - done)), width,
                buffer.data() + rowBytes * i);
        if (!sink.write(buffer.data(), std::size_t(rowBytes * rows)))
            return false;
    }
    return true;
}

} // namespace picunite::imagefiles
