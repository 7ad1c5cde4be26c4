// libFuzzer target: arbitrary bytes through our GIF reader (giflib underneath), under the
// sanitizers, checked against the rules of the first frame and, differentially, against Qt's GIF
// reader where Qt reads the first frame right.
//
// Always: a refusal carries a cause; a picture is RGB32 or ARGB32 within the limits, of the
// logical screen's size, grown to hold a first image wider or taller than the screen (never for
// its offset alone), and transparent wherever that image does not reach.
//
// Against Qt, inside the first image's rectangle: the same alpha, and the same colour where
// opaque. Qt is wrong, so left out, where (a) the image reaches past the logical screen or the
// screen is 0 wide or high (Qt clips the image, or sizes the screen from it), (b) the colour table
// is missing or has fewer entries than the LZW literals (Qt makes such indices transparent; ours are
// black), (c) the image's data ends before its last pixel (Qt leaves the rest black when no index is
// transparent), (d) the LZW codes are not clean: a code past the next free one, a first code after
// a clear that is no literal, or a minimum code size outside 2..8 (giflib and Qt each make
// something else of those), (e) a graphic control extension's first block is shorter than 4 bytes,
// or an application extension's is empty (Qt reads stale bytes or misses the block's end), (f) an
// interlaced image 3 or 4 rows high (Qt puts its second pass's row where the third's goes). Outside
// the rectangle Qt paints the background colour, which browsers do not.
//
// Byte mutations seldom keep LZW codes clean, so an input starting with 'E' is instead made into a
// GIF by giflib's encoder, of a screen, tables, transparency, interlace, an image's place and its
// indices that the input chooses: our picture must be exactly the one worked out plainly (giflib
// codes 2-entry tables with 2 bits, so indices past such a table are black), and Qt's where Qt is
// right. An input starting with 'W' is made into a GIF with a minimum code size of 9 to 11, which
// giflib will not decode and our own LZW decoder does, by an LZW encoder here that the input also
// tells where to put extra clear codes and where to end: our picture must be exactly the one worked
// out plainly, up to the last pixel coded.

#include "encoders.h"
#include "imagefiles/gif/giffile.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

// Names the check that failed, then stops as libFuzzer expects.
[[noreturn]] void fail(int line)
{
    std::fprintf(stderr, "fuzz_gif: the check at line %d failed\n", line);
    __builtin_trap();
}

using Bytes = std::span<const uint8_t>;

struct Walk
{
    int screenWidth = 0;
    int screenHeight = 0;
    int left = 0, top = 0, width = 0, height = 0;
    int tableEntries = 0; // of the table the image uses; 0 for none
    int codeSize = 0;
    std::vector<uint8_t> codes; // the image's sub-blocks joined
    bool qtSafeExtensions = true;
    bool interlaced = false;
};

// The records up to the first image and its data; nullopt when the file does not hold them whole.
std::optional<Walk> walk(Bytes file)
{
    Walk w;
    if (file.size() < 13)
        return std::nullopt;
    w.screenWidth = qFromLittleEndian<quint16>(&file[6]);
    w.screenHeight = qFromLittleEndian<quint16>(&file[8]);
    size_t at = 13;
    int global = 0;
    if (file[10] & 0x80) {
        global = 2 << (file[10] & 7);
        at += size_t(3) * global;
    }
    auto blocks = [&](std::vector<uint8_t> *into) -> bool {
        for (;;) {
            if (at >= file.size())
                return false;
            const size_t length = file[at++];
            if (length == 0)
                return true;
            if (file.size() - at < length)
                return false;
            if (into)
                into->insert(into->end(), file.begin() + at, file.begin() + at + length);
            at += length;
        }
    };
    for (;;) {
        if (at >= file.size())
            return std::nullopt;
        const uint8_t introducer = file[at++];
        if (introducer == 0x21) {
            if (at + 1 >= file.size())
                return std::nullopt;
            const uint8_t label = file[at++];
            const uint8_t first = file[at];
            if ((label == 0xF9 && first < 4) || (label == 0xFF && first == 0))
                w.qtSafeExtensions = false;
            if (!blocks(nullptr))
                return std::nullopt;
        } else if (introducer == 0x2C) {
            if (file.size() - at < 10)
                return std::nullopt;
            w.left = qFromLittleEndian<quint16>(&file[at]);
            w.top = qFromLittleEndian<quint16>(&file[at + 2]);
            w.width = qFromLittleEndian<quint16>(&file[at + 4]);
            w.height = qFromLittleEndian<quint16>(&file[at + 6]);
            const uint8_t flags = file[at + 8];
            w.interlaced = (flags & 0x40) != 0;
            at += 9;
            w.tableEntries = global;
            if (flags & 0x80) {
                w.tableEntries = 2 << (flags & 7);
                at += size_t(3) * w.tableEntries;
            }
            if (at >= file.size())
                return std::nullopt;
            w.codeSize = file[at++];
            if (!blocks(&w.codes))
                return std::nullopt;
            return w;
        } else {
            return std::nullopt;
        }
    }
}

// The picture's size: the screen, grown to hold an image wider or taller than it.
QSize canvasSize(int screenWidth, int screenHeight, int left, int top, int width, int height)
{
    if (width <= screenWidth && height <= screenHeight)
        return {screenWidth, screenHeight};
    return {std::max(screenWidth, left + width), std::max(screenHeight, top + height)};
}

// Whether the codes are clean (see above), all of them up to the end code or the data's end, and
// yield at least `pixels` pixels.
bool cleanCodes(const Walk &w, quint64 pixels)
{
    if (w.codeSize < 2 || w.codeSize > 8)
        return false;
    const int clear = 1 << w.codeSize;
    std::array<quint32, 4096> length{};
    auto lengthOf = [&](int code) { return code < clear ? 1u : length[std::size_t(code)]; };
    int next = clear + 2;
    int bits = w.codeSize + 1;
    int previous = -1;
    quint64 total = 0;
    quint64 bitAt = 0;
    const quint64 available = quint64(w.codes.size()) * 8;
    while (bitAt + quint64(bits) <= available) {
        int code = 0;
        for (int i = 0; i < bits; ++i, ++bitAt)
            code |= ((w.codes[bitAt / 8] >> (bitAt % 8)) & 1) << i;
        if (code == clear) {
            next = clear + 2;
            bits = w.codeSize + 1;
            previous = -1;
            continue;
        }
        if (code == clear + 1)
            break;
        if (previous < 0) {
            if (code > clear)
                return false;
            total += 1;
            previous = code;
            continue;
        }
        if (code > next)
            return false;
        const quint32 produced = code < next ? lengthOf(code) : lengthOf(previous) + 1;
        if (next < 4096) {
            length[std::size_t(next)] = lengthOf(previous) + 1;
            ++next;
            if (next == (1 << bits) && bits < 12)
                ++bits;
        }
        total += produced;
        previous = code;
    }
    return total >= pixels;
}

std::vector<QRgb> table(int entries, uint8_t seed)
{
    std::vector<QRgb> colours;
    for (int i = 0; i < entries; ++i)
        colours.push_back(qRgb((i * 37 + seed) & 0xFF, (i * 101 + 3 * seed) & 0xFF, (i * 7 + 5 * seed) & 0xFF));
    return colours;
}

ColorMapObject *colourMap(const std::vector<QRgb> &colours)
{
    std::vector<GifColorType> entries;
    for (const QRgb c : colours)
        entries.push_back({GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))});
    return colours.empty() ? nullptr : GifMakeMapObject(int(entries.size()), entries.data());
}

void encoded(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    if (size < 12)
        return;
    const int screenWidth = data[0] % 24, screenHeight = data[1] % 24;
    const int left = data[2] % 8, top = data[3] % 8, width = 1 + data[4] % 24, height = 1 + data[5] % 24;
    const bool interlaced = data[6] & 1;
    const int globalBits = (data[6] >> 1) & 7; // 0: no global table
    const int localBits = (data[6] >> 4) & 7; // 0: no local table
    const int transparent = data[7] & 0x80 ? data[8] : -1;
    const std::vector<QRgb> global = globalBits ? table(1 << globalBits, data[9]) : std::vector<QRgb>{};
    const std::vector<QRgb> local = localBits ? table(1 << localBits, data[10]) : std::vector<QRgb>{};
    const std::vector<QRgb> &colours = localBits ? local : global;
    if (colours.empty())
        return; // giflib's encoder wants a table
    data += 11;
    size -= 11;
    std::vector<GifPixelType> indices(std::size_t(width) * std::size_t(height));
    const int codeBits = std::max(2, localBits ? localBits : globalBits);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = GifPixelType((i < size ? data[i] : i * 13) & ((1 << codeBits) - 1));

    QByteArray file;
    int error = 0;
    GifFileType *out = picunite::test::gifWriterInto(file, &error);
    if (!out)
        return;
    EGifSetGifVersion(out, true);
    ColorMapObject *globalMap = colourMap(global);
    ColorMapObject *localMap = colourMap(local);
    EGifPutScreenDesc(out, screenWidth, screenHeight, 8, 0, globalMap);
    if (transparent >= 0) {
        const GifByteType control[4] = {1, 0, 0, GifByteType(transparent)};
        EGifPutExtension(out, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(out, left, top, width, height, interlaced, localMap);
    std::vector<int> order;
    for (const auto &[start, step] : interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                                : std::vector<std::pair<int, int>>{{0, 1}})
        for (int y = start; y < height; y += step)
            order.push_back(y);
    for (const int y : order)
        EGifPutLine(out, &indices[std::size_t(y) * std::size_t(width)], width);
    EGifCloseFile(out, &error);
    GifFreeMapObject(globalMap);
    GifFreeMapObject(localMap);

    const ReadResult ours = readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())});
    if (!ours)
        fail(__LINE__);
    QImage expected(canvasSize(screenWidth, screenHeight, left, top, width, height), QImage::Format_ARGB32);
    expected.fill(0);
    for (int y = 0; y < height && top + y < expected.height(); ++y)
        for (int x = 0; x < width && left + x < expected.width(); ++x) {
            const int index = indices[std::size_t(y) * std::size_t(width) + std::size_t(x)];
            expected.setPixel(left + x, top + y,
                index == transparent                      ? 0
                    : std::size_t(index) < colours.size() ? colours[std::size_t(index)]
                                                          : 0xFF000000u);
        }
    const QImage mine = ours.image.convertToFormat(QImage::Format_ARGB32);
    if (mine.size() != expected.size())
        fail(__LINE__);
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (mine.pixel(x, y) != expected.pixel(x, y))
                fail(__LINE__);

    const bool qtRight = screenWidth > 0 && screenHeight > 0 && left + width <= screenWidth
        && top + height <= screenHeight && std::size_t(1) << codeBits <= colours.size()
        && !(interlaced && (height == 3 || height == 4));
    if (!qtRight)
        return;
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage theirs;
    if (!reader.read(&theirs) || theirs.size() != QSize(screenWidth, screenHeight))
        fail(__LINE__);
    theirs = theirs.convertToFormat(QImage::Format_ARGB32);
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            const QRgb a = mine.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            if (qAlpha(a) != qAlpha(b) || (qAlpha(a) == 255 && a != b))
                fail(__LINE__);
        }
}

// GIF's LZW encoder for a minimum code size giflib's will not take: a clear code first and
// wherever `clearAt` says, the end code after the last index.
std::vector<uint8_t> lzwEncode(const std::vector<uint16_t> &indices, int minCodeSize, const std::vector<bool> &clearAt)
{
    const int clear = 1 << minCodeSize;
    std::vector<uint8_t> codes;
    quint32 bits = 0;
    int filled = 0;
    int width = minCodeSize + 1;
    auto put = [&](int code) {
        bits |= quint32(code) << filled;
        for (filled += width; filled >= 8; filled -= 8, bits >>= 8)
            codes.push_back(uint8_t(bits & 0xFF));
    };
    std::unordered_map<quint32, int> table;
    int next = clear + 2;
    auto restart = [&] {
        put(clear);
        table.clear();
        next = clear + 2;
        width = minCodeSize + 1;
    };
    auto putString = [&](int code) {
        put(code);
        if (next >= (1 << width) && width < 12)
            ++width;
    };
    restart();
    int string = indices.empty() ? -1 : indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const quint32 key = quint32(string) << 12 | indices[i];
        if (const auto found = table.find(key); found != table.end() && !clearAt[i]) {
            string = found->second;
            continue;
        }
        putString(string);
        if (next < 4095 && !clearAt[i])
            table.emplace(key, next++);
        else
            restart();
        string = indices[i];
    }
    if (string >= 0)
        putString(string);
    put(clear + 1);
    if (filled > 0)
        codes.push_back(uint8_t(bits & 0xFF));
    return codes;
}

void wideCoded(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    if (size < 8)
        return;
    const int screenWidth = data[0] % 40, screenHeight = data[1] % 40;
    const int left = data[2] % 8, top = data[3] % 8, width = 1 + data[4] % 64, height = 1 + data[5] % 64;
    const int minCodeSize = 9 + data[6] % 3;
    const bool interlaced = data[6] & 0x10;
    const int tableBits = 1 + (data[6] >> 5); // 2 to 256 colours
    const int transparent = data[7] & 0x80 ? data[7] & 0x7F : -1;
    data += 8;
    size -= 8;
    // Per pixel, from two bytes of the input: the index (most below 256, some up to the literals'
    // end), a clear code before it, or the image's data ending there.
    const std::size_t area = std::size_t(width) * std::size_t(height);
    std::vector<uint16_t> inFileOrder;
    std::vector<bool> clearAt;
    for (std::size_t i = 0; i < area; ++i) {
        const uint8_t a = 2 * i < size ? data[2 * i] : uint8_t(i * 13);
        const uint8_t b = 2 * i + 1 < size ? data[2 * i + 1] : 0;
        if (b == 0xFF)
            break;
        const int index = b & 0x80 ? (a | (b & 0x7F) << 8) & ((1 << minCodeSize) - 1) : a;
        inFileOrder.push_back(uint16_t(index));
        clearAt.push_back(b == 0xFE);
    }
    const std::vector<QRgb> colours = table(1 << tableBits, uint8_t(width * 7 + height));
    QByteArray file("GIF89a");
    auto le16 = [&](int v) { file += char(v & 0xFF) + QByteArray(1, char(v >> 8)); };
    le16(screenWidth);
    le16(screenHeight);
    file += char(0x80 | (tableBits - 1)) + QByteArray(2, '\0');
    for (const QRgb c : colours)
        file += char(qRed(c)) + QByteArray(1, char(qGreen(c))) + char(qBlue(c));
    if (transparent >= 0)
        file += QByteArray("\x21\xF9\x04\x01\x00\x00", 6) + char(transparent) + '\0';
    file += '\x2C';
    le16(left);
    le16(top);
    le16(width);
    le16(height);
    file += char(interlaced ? 0x40 : 0);
    file += char(minCodeSize);
    const std::vector<uint8_t> codes = lzwEncode(inFileOrder, minCodeSize, clearAt);
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::size_t length = std::min<std::size_t>(255, codes.size() - at);
        file += char(length);
        file.append(reinterpret_cast<const char *>(codes.data() + at), qsizetype(length));
    }
    file += QByteArray(1, '\0') + ';';

    const ReadResult ours = readImage({reinterpret_cast<const uchar *>(file.constData()), std::size_t(file.size())});
    if (!ours)
        fail(__LINE__);
    QImage expected(canvasSize(screenWidth, screenHeight, left, top, width, height), QImage::Format_ARGB32);
    expected.fill(0);
    std::vector<int> rowOrder;
    for (const auto &[start, step] : interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                                : std::vector<std::pair<int, int>>{{0, 1}})
        for (int y = start; y < height; y += step)
            rowOrder.push_back(y);
    for (std::size_t i = 0; i < inFileOrder.size(); ++i) {
        const int x = left + int(i % std::size_t(width));
        const int y = top + rowOrder[i / std::size_t(width)];
        const int index = inFileOrder[i];
        if (x < expected.width() && y < expected.height())
            expected.setPixel(x, y,
                index == transparent                      ? 0
                    : std::size_t(index) < colours.size() ? colours[std::size_t(index)]
                                                          : 0xFF000000u);
    }
    if (ours.image.convertToFormat(QImage::Format_ARGB32) != expected)
        fail(__LINE__);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace picunite::imagefiles;
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size >= 1 && data[0] == 'E') {
        encoded(data + 1, size - 1);
        return 0;
    }
    if (size >= 1 && data[0] == 'W') {
        wideCoded(data + 1, size - 1);
        return 0;
    }
    const ReadOptions options{SizeLimits{2048, qint64(2048) * 2048}, 1};
    const ReadResult ours = readGif({data, size}, options);
    if (!ours) {
        if (ours.cause.isEmpty())
            fail(__LINE__);
        return 0;
    }
    const QImage &image = ours.image;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        fail(__LINE__);
    if (!fitsLimits(image.width(), image.height(), options.limits))
        fail(__LINE__);
    const std::optional<Walk> w = walk({data, size});
    if (!w) // we read the file, so its records up to the first image's data are whole
        fail(__LINE__);
    if (image.size() != canvasSize(w->screenWidth, w->screenHeight, w->left, w->top, w->width, w->height))
        fail(__LINE__);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool inside = x >= w->left && x < w->left + w->width && y >= w->top && y < w->top + w->height;
            if (!inside && qAlpha(image.pixel(x, y)) != 0)
                fail(__LINE__);
        }

    const quint64 pixels = quint64(w->width) * quint64(w->height);
    if (w->screenWidth == 0 || w->screenHeight == 0 || w->left + w->width > w->screenWidth
        || w->top + w->height > w->screenHeight || pixels == 0 || w->tableEntries < (1 << w->codeSize)
        || !w->qtSafeExtensions || (w->interlaced && (w->height == 3 || w->height == 4)) || !cleanCodes(*w, pixels))
        return 0;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage theirs;
    if (!reader.read(&theirs))
        fail(__LINE__); // a clean file Qt refuses: one of the two is wrong
    if (theirs.size() != QSize(w->screenWidth, w->screenHeight))
        fail(__LINE__);
    theirs = theirs.convertToFormat(QImage::Format_ARGB32);
    for (int y = w->top; y < w->top + w->height; ++y)
        for (int x = w->left; x < w->left + w->width; ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            if (qAlpha(a) != qAlpha(b) || (qAlpha(a) == 255 && a != b))
                fail(__LINE__);
        }
    return 0;
}
