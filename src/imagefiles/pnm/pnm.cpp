#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/pnm/pnmfile.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

// PBM, PGM and PPM (Netpbm's pbm(5), pgm(5), ppm(5)), plain (P1-P3) and raw (P4-P6): a header of
// decimal numbers, then the samples; and PAM (P7, below). Qt's reader narrows maxval-scaled
// samples by truncating (500 of 1000 became 127, 129 of 65535 became 0); here every sample v
// becomes round(v * 255 / maxval). A sample above maxval makes the file damaged, as in Netpbm's
// own reader.
namespace picunite::imagefiles {

namespace {

// Sizes and samples are capped at 2^30, far past any we accept, so products of them stay in range.
constexpr quint64 Cap = quint64(1) << 30;

bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(uchar c)
{
    return c >= '0' && c <= '9';
}

class Scanner
{
public:
    explicit Scanner(Bytes file, quint64 at)
        : file(file)
        , at(at)
    { }

    // Whitespace, and in the header comments from '#' to the end of their line.
    void skipSpace(bool comments)
    {
        while (at < file.size()) {
            if (comments && file[at] == '#') {
                while (at < file.size() && file[at] != '\n' && file[at] != '\r')
                    ++at;
            } else if (isSpace(file[at])) {
                ++at;
            } else {
                break;
            }
        }
    }

    bool atEnd() const { return at >= file.size(); }
    bool atDigit() const { return at < file.size() && isDigit(file[at]); }

    quint64 number()
    {
        quint64 value = 0;
        while (at < file.size() && isDigit(file[at]))
            value = std::min<quint64>(value * 10 + (file[at++] - '0'), Cap);
        return value;
    }

    Bytes file;
    quint64 at;
};

// Sample to 8 bits: round(v * 255 / maxval), as a table over every value up to maxval.
std::vector<uchar> levels(quint64 maxValue)
{
    std::vector<uchar> level(maxValue + 1);
    for (quint64 v = 0; v <= maxValue; ++v)
        level[v] = uchar((v * 255 + maxValue / 2) / maxValue);
    return level;
}

bool isToken(Bytes text, const char *token)
{
    const std::size_t length = std::strlen(token);
    return text.size() == length && std::memcmp(text.data(), token, length) == 0;
}

Bytes trimmed(Bytes text)
{
    while (!text.empty() && isSpace(text.front()))
        text = text.subspan(1);
    while (!text.empty() && isSpace(text.back()))
        text = text.first(text.size() - 1);
    return text;
}

// A header value: decimal digits and nothing else.
std::optional<quint64> decimal(Bytes text)
{
    if (text.empty())
        return std::nullopt;
    quint64 value = 0;
    for (const uchar c : text) {
        if (!isDigit(c))
            return std::nullopt;
        value = std::min<quint64>(value * 10 + (c - '0'), Cap);
    }
    return value;
}

// PAM's header: its fields as given (each at most once read; a later line wins), and where the
// tuples begin.
struct PamHeader
{
    std::optional<quint64> width, height, depth, maxValue;
    QByteArray tupleType;
    quint64 dataAt = 3;
};

// The header's lines from after "P7\n" to "ENDHDR".
Cause readPamHeader(Bytes file, PamHeader &header)
{
    quint64 &at = header.dataAt;
    for (;;) {
        const auto lineEnd = std::find(file.begin() + qsizetype(at), file.end(), uchar('\n'));
        if (lineEnd == file.end())
            return causes::truncated();
        const quint64 end = quint64(lineEnd - file.begin());
        Bytes line = trimmed(file.subspan(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const auto keyEnd = std::find_if(line.begin(), line.end(), isSpace);
        const Bytes key = line.first(std::size_t(keyEnd - line.begin()));
        const Bytes value = trimmed(line.subspan(key.size()));
        if (isToken(key, "ENDHDR"))
            return {};
        if (isToken(key, "TUPLTYPE")) {
            // Several TUPLTYPE lines make one type, their values joined by a space.
            if (!header.tupleType.isEmpty())
                header.tupleType += ' ';
            header.tupleType += QByteArray(reinterpret_cast<const char *>(value.data()), qsizetype(value.size()));
            continue;
        }
        std::optional<quint64> *field = isToken(key, "WIDTH") ? &header.width
            : isToken(key, "HEIGHT")                          ? &header.height
            : isToken(key, "DEPTH")                           ? &header.depth
            : isToken(key, "MAXVAL")                          ? &header.maxValue
                                                              : nullptr;
        if (!field)
            return causes::badHeader();
        *field = decimal(value);
        if (!*field)
            return causes::badHeader();
    }
}

// Every field present and in range, and the tuple type one we read with the depth it has.
Cause checkPamHeader(const PamHeader &h)
{
    if (!h.width || !h.height || !h.depth || !h.maxValue || *h.width == 0 || *h.height == 0 || *h.depth == 0
        || *h.maxValue == 0)
        return causes::badHeader();
    if (*h.maxValue > 65535)
        return causes::unsupportedVariant();

    struct Kind
    {
        const char *name;
        quint64 depth;
    };
    static constexpr Kind kinds[] = {{"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"RGB", 3}, {"BLACKANDWHITE_ALPHA", 2},
        {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4}};
    if (h.tupleType.isEmpty())
        return *h.depth > 4 ? causes::unsupportedVariant() : Cause();
    const Kind *kind = std::find_if(
        std::begin(kinds), std::end(kinds), [&](const Kind &k) { return h.tupleType == QByteArrayView(k.name); });
    if (kind == std::end(kinds))
        return causes::unsupportedVariant();
    if (kind->depth != *h.depth)
        return causes::badHeader();
    return {};
}

// PAM (Netpbm's pam(5)): "P7\n", then lines of a keyword and its value (WIDTH, HEIGHT, DEPTH,
// MAXVAL, TUPLTYPE; '#' starts a comment line) up to "ENDHDR", then the tuples row by row, each of
// DEPTH samples of 1 byte (MAXVAL up to 255) or 2 bytes big-endian, with no padding. The tuple
// types read are Netpbm's own: BLACKANDWHITE, GRAYSCALE and RGB, each also with _ALPHA (straight
// alpha, the last sample); without a TUPLTYPE the depth alone says which.
ReadResult readPam(Bytes file, const ReadOptions &options)
{
    PamHeader header;
    if (const Cause refused = readPamHeader(file, header); !refused.isEmpty())
        return {{}, refused};
    if (const Cause refused = checkPamHeader(header); !refused.isEmpty())
        return {{}, refused};
    const quint64 width = *header.width;
    const quint64 height = *header.height;
    const quint64 maxValue = *header.maxValue;
    const quint64 channels = *header.depth;
    const bool colour = channels >= 3;
    const bool alpha = channels == 2 || channels == 4;
    if (const Cause refused = sizeRefusal(qint64(width), qint64(height), options.limits); !refused.isEmpty())
        return {{}, refused};

    const quint64 sampleBytes = maxValue > 255 ? 2 : 1;
    const quint64 rowBytes = width * channels * sampleBytes;
    if (!has(file, header.dataAt, rowBytes * height))
        return {{}, causes::truncated()};

    const std::vector<uchar> level = levels(maxValue);
    QImage image = newPicture(int(width), int(height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    quint32 sample[4] = {};
    for (quint64 y = 0; y < height; ++y) {
        const uchar *in = &file[header.dataAt + y * rowBytes];
        auto *to = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        for (quint64 x = 0; x < width; ++x) {
            for (quint64 c = 0; c < channels; ++c, in += sampleBytes) {
                sample[c] = sampleBytes == 2 ? be16(in) : *in;
                if (sample[c] > maxValue)
                    return {{}, causes::damaged()};
            }
            const int a = alpha ? level[sample[channels - 1]] : 255;
            to[x] = colour ? qRgba(level[sample[0]], level[sample[1]], level[sample[2]], a)
                           : qRgba(level[sample[0]], level[sample[0]], level[sample[0]], a);
        }
    }
    return {toStoredForm(std::move(image)), {}};
}

// What the magic number says of a PBM, PGM or PPM.
struct PnmKind
{
    bool plain; // P1-P3: decimal samples
    bool bitmap; // P1, P4: one bit a pixel, 1 black; no maxval
    quint64 channels;
};

struct PnmHeader
{
    quint64 width = 0;
    quint64 height = 0;
    quint64 maxValue = 1;
};

// The header's numbers, up to and past the one whitespace character that ends it.
Cause readPnmHeader(Scanner &scan, const PnmKind &kind, PnmHeader &header)
{
    quint64 numbers[3] = {0, 0, 1}; // width, height, maxval (a bitmap has none)
    for (int i = 0; i < (kind.bitmap ? 2 : 3); ++i) {
        scan.skipSpace(true);
        if (scan.atEnd())
            return causes::truncated();
        if (!scan.atDigit())
            return causes::badHeader();
        numbers[i] = scan.number();
    }
    header = {numbers[0], numbers[1], numbers[2]};
    if (scan.atEnd())
        return causes::truncated();
    if (!isSpace(scan.file[scan.at]) || header.width == 0 || header.height == 0 || header.maxValue == 0)
        return causes::badHeader();
    if (header.maxValue > 65535)
        return causes::unsupportedVariant();
    ++scan.at;
    return {};
}

// One row's samples, decimal or raw, into `samples`; the scanner moves past them.
Cause readPnmRow(
    Scanner &scan, const PnmKind &kind, quint64 sampleBytes, quint64 rowBytes, std::vector<quint32> &samples)
{
    const quint64 count = samples.size();
    if (kind.plain) {
        for (quint64 i = 0; i < count; ++i) {
            scan.skipSpace(false);
            if (scan.atEnd())
                return causes::truncated();
            if (!scan.atDigit())
                return causes::damaged();
            // In a plain PBM each digit is a sample of its own: "0110" is four.
            samples[i] = kind.bitmap ? quint32(scan.file[scan.at++] != '0') : quint32(scan.number());
        }
        return {};
    }
    const uchar *row = &scan.file[scan.at];
    scan.at += rowBytes;
    for (quint64 i = 0; i < count; ++i) {
        if (kind.bitmap)
            samples[i] = (row[i / 8] >> (7 - i % 8)) & 1;
        else if (sampleBytes == 2)
            samples[i] = be16(row + 2 * i);
        else
            samples[i] = row[i];
    }
    return {};
}

void putPnmRow(
    const std::vector<quint32> &samples, const PnmKind &kind, const std::vector<uchar> &level, QRgb *to, quint64 width)
{
    for (quint64 x = 0; x < width; ++x) {
        if (kind.bitmap) {
            to[x] = samples[x] ? qRgb(0, 0, 0) : qRgb(255, 255, 255); // 1 is black
        } else if (kind.channels == 1) {
            const uchar g = level[samples[x]];
            to[x] = qRgb(g, g, g);
        } else {
            to[x] = qRgb(level[samples[3 * x]], level[samples[3 * x + 1]], level[samples[3 * x + 2]]);
        }
    }
}

} // namespace

ReadResult readPnm(Bytes file, const ReadOptions &options)
{
    if (file.size() < 3)
        return {{}, causes::truncated()};
    if (file[1] == '7')
        return readPam(file, options);
    const uchar magic = file[1];
    const PnmKind kind{magic <= '3', magic == '1' || magic == '4', (magic == '3' || magic == '6') ? 3u : 1u};

    Scanner scan(file, 2);
    PnmHeader header;
    if (const Cause refused = readPnmHeader(scan, kind, header); !refused.isEmpty())
        return {{}, refused};
    const quint64 width = header.width;
    const quint64 height = header.height;
    const quint64 maxValue = header.maxValue;
    if (const Cause refused = sizeRefusal(qint64(width), qint64(height), options.limits); !refused.isEmpty())
        return {{}, refused};

    const quint64 samplesPerRow = width * kind.channels;
    const quint64 sampleBytes = maxValue > 255 ? 2 : 1;
    const quint64 rowBytes = kind.bitmap ? (width + 7) / 8 : samplesPerRow * sampleBytes;
    // A raw file must hold every row; a plain one at least a digit and a space per sample.
    const quint64 least = kind.plain ? (kind.bitmap ? 1 : 2) * samplesPerRow * height - 1 : rowBytes * height;
    if (!has(file, scan.at, least))
        return {{}, causes::truncated()};

    const std::vector<uchar> level = levels(maxValue);
    QImage image = newPicture(int(width), int(height), QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    std::vector<quint32> samples(samplesPerRow);
    for (quint64 y = 0; y < height; ++y) {
        if (const Cause refused = readPnmRow(scan, kind, sampleBytes, rowBytes, samples); !refused.isEmpty())
            return {{}, refused};
        if (!kind.bitmap && *std::max_element(samples.begin(), samples.end()) > maxValue)
            return {{}, causes::damaged()};
        putPnmRow(samples, kind, level, reinterpret_cast<QRgb *>(image.scanLine(int(y))), width);
    }
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
