// libFuzzer target: arbitrary bytes as a BMP through our reader, under the sanitizers, and against
// Qt's BMP reader on the kinds Qt reads right: uncompressed 1/4/8/24/32 bits with a 40-byte header,
// one plane, a full colour table before a data offset that leaves room for it, and every row, padding
// included, in the file. There both must give the same pixels or both refuse.
//
// The custom mutator also rewrites a few structural fields and grows run-length streams by
// repeating a run or delta many times, which byte mutations alone would seldom do.

#include "imagefiles/imagefile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QtEndian>

#include <cstring>
#include <random>

namespace {

using namespace picunite::imagefiles;

// Small enough to keep each run fast, large enough for the long rows and runs that matter.
constexpr SizeLimits FuzzLimits{8192, 4 * 1024 * 1024};

quint32 le32At(const uint8_t *data, size_t size, size_t at)
{
    return at + 4 <= size ? qFromLittleEndian<quint32>(data + at) : 0;
}

quint16 le16At(const uint8_t *data, size_t size, size_t at)
{
    return at + 2 <= size ? qFromLittleEndian<quint16>(data + at) : 0;
}

// Whether the file is of the kinds Qt 6.4's reader is known to decode right; read with our own,
// independent look at the fields.
bool qtReadsRight(const uint8_t *data, size_t size)
{
    if (size < 54 || le32At(data, size, 14) != 40 || le16At(data, size, 26) != 1 || le32At(data, size, 30) != 0)
        return false;
    const qint64 width = qint32(le32At(data, size, 18));
    const qint64 height = qint32(le32At(data, size, 22));
    const int bits = le16At(data, size, 28);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return false;
    if (width <= 0 || height == 0 || height == std::numeric_limits<qint32>::min())
        return false;
    const qint64 rows = height < 0 ? -height : height;
    if (width > FuzzLimits.maxSide || rows > FuzzLimits.maxSide || width * rows > FuzzLimits.maxArea)
        return false;
    const quint32 used = le32At(data, size, 46);
    const qint64 entries = bits <= 8 ? qint64(1) << bits : 0;
    if (bits <= 8 && used != 0 && used != entries)
        return false;
    if (bits > 8 && used != 0)
        return false;
    const qint64 offset = le32At(data, size, 10);
    if (offset < 54 + 4 * entries)
        return false;
    const qint64 stride = (width * bits + 31) / 32 * 4;
    return offset + stride * rows <= qint64(size);
}

QImage decodeWithQt(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    reader.setAutoTransform(false);
    const QImage image = reader.read();
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_bmp";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size < 2 || data[0] != 'B' || data[1] != 'M')
        return -1; // the mutator keeps the signature; anything else is not a BMP to us

    ReadOptions options;
    options.limits = FuzzLimits;
    const ReadResult ours = readImage({data, size}, {}, options);
    if (ours) {
        if (ours.image.format() != QImage::Format_RGB32 && ours.image.format() != QImage::Format_ARGB32)
            __builtin_trap();
        if (!fitsLimits(ours.image.width(), ours.image.height(), FuzzLimits))
            __builtin_trap();
    } else if (ours.cause.isEmpty()) {
        __builtin_trap();
    }

    if (qtReadsRight(data, size)) {
        const QImage qt = decodeWithQt(data, size);
        if (qt.isNull() != !ours)
            __builtin_trap();
        if (ours && QImage(ours.image).convertToFormat(QImage::Format_RGB32) != qt)
            __builtin_trap();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand random(seed);
    const auto put32 = [&](size_t at, quint32 value) {
        if (at + 4 <= size)
            qToLittleEndian(value, data + at);
    };
    switch (random() % 8) {
    case 0: { // repeat a 2- or 4-byte unit from the pixel data up to the largest size allowed
        const size_t offset = le32At(data, size, 10);
        if (offset >= size || maxSize <= size)
            break;
        const size_t unit = random() % 2 ? 4 : 2;
        const size_t at = offset + random() % (size - offset);
        if (at + unit > size)
            break;
        uint8_t piece[4];
        std::memcpy(piece, data + at, unit);
        if (unit == 4 && random() % 2) { // make it a delta
            piece[0] = 0;
            piece[1] = 2;
        }
        const size_t copies = std::min<size_t>((maxSize - size) / unit, 1 + random() % 65536);
        std::memmove(data + at + copies * unit, data + at, size - at);
        for (size_t i = 0; i < copies; ++i)
            std::memcpy(data + at + i * unit, piece, unit);
        size += copies * unit;
        break;
    }
    case 1: { // a header field from a short list of telling values
        static const size_t fields[] = {10, 14, 18, 22, 28, 30, 46};
        static const quint32 values[] = {0, 1, 2, 3, 4, 5, 6, 12, 16, 40, 52, 56, 64, 108, 124, 0xFFFFFFFF, 0x7FFFFFFF,
            0x80000000, 0xFFFFFFFE, 255, 256, 257};
        put32(fields[random() % std::size(fields)], values[random() % std::size(values)]);
        break;
    }
    case 2: { // bit count and compression together
        static const quint16 bits[] = {1, 2, 4, 8, 16, 24, 32, 0, 64};
        if (size >= 32)
            qToLittleEndian<quint16>(bits[random() % std::size(bits)], data + 28);
        put32(30, quint32(random() % 7));
        break;
    }
    default:
        size = LLVMFuzzerMutate(data, size, maxSize);
        break;
    }
    if (size >= 2) {
        data[0] = 'B';
        data[1] = 'M';
    }
    return size;
}
