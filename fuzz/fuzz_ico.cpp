// libFuzzer target: arbitrary bytes through our ICO/CUR reader, under the sanitizers, with three
// checks beside the invariants (a refusal carries a cause; a picture is RGB32 or ARGB32 within the
// limits):
//
// - The choice: the file reads exactly as a one-image file of the image a plain oracle picks from
//   the images' own headers (largest area, then most bits per pixel, then first), each image
//   taken from its offset to the file's end, whatever byte count the directory gives.
// - The bitmap's colours: a one-image file holding a bitmap gives the colours that our BMP reader
//   gives for the same bitmap made a BMP file (its height halved, the AND mask left after the rows).
// - Against Qt's reader, for a one-image file holding a bitmap of the kinds Qt reads right: a
//   40-byte header, uncompressed 1, 4, 8 or 32 bits, a full colour table (or none above 8 bits),
//   a positive height, the directory's width and height those of the bitmap (Qt takes the
//   directory's), at most 256 pixels a side (Qt refuses larger ones), and a directory header as
//   the format has it (our sniffing asks for that too). Qt makes 16-bit, 2-bit
//   and V4/V5 bitmaps wrong or refuses them, and 24-bit ones lose their AND mask; it multiplies a 32-bit image's alpha
//   by the mask where we take the alpha alone, so there its alpha is ours or 0, and colours are compared where both are
//   opaque.

#include "imagefiles/bmp/bmpfile.h"
#include "imagefiles/ico/icofile.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Names the check that failed, then stops as libFuzzer expects.
[[noreturn]] void fail(int line)
{
    std::fprintf(stderr, "fuzz_ico: the check at line %d failed\n", line);
    __builtin_trap();
}

using namespace picunite::imagefiles;

constexpr ReadOptions Options{SizeLimits{1024, qint64(1024) * 1024}, 1};

bool same(const ReadResult &a, const ReadResult &b)
{
    if (bool(a) != bool(b))
        return false;
    if (!a)
        return a.cause == b.cause;
    return a.image.format() == b.image.format() && a.image == b.image;
}

struct Entry
{
    Bytes data; // from the image's offset to the file's end; empty when it starts past the end
    quint64 length; // the directory's byte count, which the reader does not trust
    quint8 width, height;
};

// Area and depth from an image's own header, 0 when unreadable.
void measure(Bytes d, qint64 &area, int &depth)
{
    area = 0;
    depth = 0;
    static const uchar png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (d.size() >= 8 && std::memcmp(d.data(), png, 8) == 0) {
        if (d.size() < 26 || std::memcmp(&d[12], "IHDR", 4) != 0)
            return;
        const int channels[] = {1, 0, 3, 1, 2, 0, 4};
        area = std::min<qint64>(qFromBigEndian<quint32>(&d[16]), qint64(1) << 30)
            * std::min<qint64>(qFromBigEndian<quint32>(&d[20]), qint64(1) << 30);
        depth = d[25] < 7 ? d[24] * channels[d[25]] : 0;
        return;
    }
    if (d.size() < 16)
        return;
    const quint32 size = qFromLittleEndian<quint32>(&d[0]);
    qint64 w = 0, h = 0;
    if (size == 12) {
        w = qFromLittleEndian<quint16>(&d[4]);
        h = qFromLittleEndian<quint16>(&d[6]) / 2;
        depth = qFromLittleEndian<quint16>(&d[10]);
    } else if (size >= 16 && size <= d.size()) {
        w = qFromLittleEndian<qint32>(&d[4]);
        h = std::abs(qint64(qFromLittleEndian<qint32>(&d[8]))) / 2;
        depth = qFromLittleEndian<quint16>(&d[14]);
    }
    if (w <= 0 || h <= 0) {
        depth = 0;
        return;
    }
    area = w * h;
}

QByteArray oneImage(const uint8_t *header, Bytes image, uint8_t width, uint8_t height)
{
    QByteArray file(reinterpret_cast<const char *>(header), 4);
    file += QByteArray("\x01\x00", 2);
    QByteArray entry(16, '\0');
    entry[0] = char(width);
    entry[1] = char(height);
    qToLittleEndian<quint32>(quint32(image.size()), entry.data() + 8);
    qToLittleEndian<quint32>(22, entry.data() + 12);
    return file + entry + QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.size()));
}

ReadResult readBytes(const QByteArray &bytes)
{
    return readIco({reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size())}, Options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    const ReadResult ours = readIco({data, size}, Options);
    if (!ours && ours.cause.isEmpty())
        fail(__LINE__);
    if (ours) {
        if (ours.image.format() != QImage::Format_RGB32 && ours.image.format() != QImage::Format_ARGB32)
            fail(__LINE__);
        if (!fitsLimits(ours.image.width(), ours.image.height(), Options.limits))
            fail(__LINE__);
    }
    if (size < 6 + 16)
        return 0;
    const quint32 count = qFromLittleEndian<quint16>(data + 4);
    if (count == 0 || size < 6 + 16 * quint64(count))
        return 0;
    std::vector<Entry> entries;
    for (quint32 i = 0; i < count; ++i) {
        const uint8_t *e = data + 6 + 16 * i;
        const quint64 length = qFromLittleEndian<quint32>(e + 8);
        const quint64 offset = qFromLittleEndian<quint32>(e + 12);
        entries.push_back({offset < size ? Bytes(data + offset, size - offset) : Bytes{}, length, e[0], e[1]});
    }

    // The choice.
    std::size_t best = 0;
    qint64 bestArea = -1;
    int bestDepth = -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        qint64 area = 0;
        int depth = 0;
        measure(entries[i].data, area, depth);
        if (area > bestArea || (area == bestArea && depth > bestDepth)) {
            best = i;
            bestArea = area;
            bestDepth = depth;
        }
    }
    const Entry &chosen = entries[best];
    const QByteArray single = oneImage(data, chosen.data, chosen.width, chosen.height);
    const ReadResult alone = count == 1 ? ours : readBytes(single);
    if (!same(ours, alone))
        fail(__LINE__);
    if (!ours)
        return 0;
    const Bytes dib = chosen.data;
    if (dib.size() < 40 || qFromLittleEndian<quint32>(&dib[0]) != 40)
        return 0;

    // The bitmap against our BMP reader.
    const qint32 storedHeight = qFromLittleEndian<qint32>(&dib[8]);
    QByteArray bmp("BM", 2);
    bmp += QByteArray(12, '\0');
    qToLittleEndian<quint32>(quint32(14 + dib.size()), bmp.data() + 2);
    bmp += QByteArray(reinterpret_cast<const char *>(dib.data()), qsizetype(dib.size()));
    qToLittleEndian<qint32>(storedHeight / 2, bmp.data() + 14 + 8);
    const ReadResult asBmp
        = readBmp({reinterpret_cast<const uchar *>(bmp.constData()), std::size_t(bmp.size())}, Options);
    if (!asBmp || asBmp.image.size() != ours.image.size())
        fail(__LINE__);
    const int bits = qFromLittleEndian<quint16>(&dib[14]);
    for (int y = 0; y < ours.image.height(); ++y)
        for (int x = 0; x < ours.image.width(); ++x) {
            const QRgb a = ours.image.pixel(x, y);
            const QRgb b = asBmp.image.pixel(x, y);
            // A pixel the AND mask makes transparent keeps no colour.
            if (qAlpha(a) != 0 && (a & 0xFFFFFF) != (b & 0xFFFFFF))
                fail(__LINE__);
        }

    // Against Qt.
    const quint32 compression = qFromLittleEndian<quint32>(&dib[16]);
    const quint32 coloursUsed = qFromLittleEndian<quint32>(&dib[32]);
    const qint32 width = qFromLittleEndian<qint32>(&dib[4]);
    const bool qtReadsIt = data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0 && count == 1
        && compression == 0 && storedHeight > 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 32)
        && (coloursUsed == 0 || (bits <= 8 && coloursUsed == (1u << bits)))
        && (chosen.width == 0 || chosen.width == width) && (chosen.height == 0 || chosen.height == storedHeight / 2)
        && width <= 256 && storedHeight / 2 <= 256;
    // Qt wants the directory's byte count within the file and the AND mask whole within it.
    const quint64 rows = quint64(storedHeight / 2);
    const quint64 wholeBitmap = 40 + (bits <= 8 ? quint64(4) << bits : 0)
        + rows * ((quint64(width) * quint64(bits) + 31) / 32 * 4 + (quint64(width) + 31) / 32 * 4);
    if (!qtReadsIt || chosen.length < wholeBitmap || chosen.length > chosen.data.size())
        return 0;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QImage theirs;
    if (!reader.read(&theirs) || theirs.size() != ours.image.size())
        fail(__LINE__);
    theirs = theirs.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < theirs.height(); ++y)
        for (int x = 0; x < theirs.width(); ++x) {
            const QRgb a = ours.image.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            if (bits == 32 ? (qAlpha(b) != qAlpha(a) && qAlpha(b) != 0) : qAlpha(a) != qAlpha(b))
                fail(__LINE__);
            if (qAlpha(a) == 255 && qAlpha(b) == 255 && a != b)
                fail(__LINE__);
        }
    return 0;
}
