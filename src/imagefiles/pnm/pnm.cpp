#include "core/causes.h"
#include "core/pixelform.h"
#include "pnm/pnmfile.h"

#include <algorithm>
#include <optional>
#include <vector>

// PBM, PGM and PPM (Netpbm's pbm(5), pgm(5), ppm(5)), plain (P1-P3) and raw (P4-P6): a header of
// decimal numbers, then the samples. Qt's reader narrows maxval-scaled samples by truncating
// (500 of 1000 became 127, 129 of 65535 became 0); here every sample v becomes
// round(v * 255 / maxval). A sample above maxval makes the file damaged, as in Netpbm's own reader.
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

} // namespace

ReadResult readPnm(Bytes file, const ReadOptions &options)
{
    if (file.size() < 3)
        return {{}, causes::truncated()};
    const uchar kind = file[1];
    const bool plain = kind <= '3';
    const bool bitmap = kind == '1' || kind == '4';
    const quint64 channels = (kind == '3' || kind == '6') ? 3 : 1;

    Scanner scan(file, 2);
    quint64 header[3] = {0, 0, 1}; // width, height, maxval (a bitmap has none)
    for (int i = 0; i < (bitmap ? 2 : 3); ++i) {
        scan.skipSpace(true);
        if (scan.atEnd())
            return {{}, causes::truncated()};
        if (!scan.atDigit())
            return {{}, causes::badHeader()};
        header[i] = scan.number();
    }
    const quint64 width = header[0];
    const quint64 height = header[1];
    const quint64 maxValue = header[2];
    if (scan.atEnd())
        return {{}, causes::truncated()};
    // One whitespace character ends the header.
    if (!isSpace(file[scan.at]) || width == 0 || height == 0 || maxValue == 0)
        return {{}, causes::badHeader()};
    if (maxValue > 65535)
        return {{}, causes::unsupportedVariant()};
    ++scan.at;
    if (const Cause refused = sizeRefusal(qint64(width), qint64(height), options.limits); !refused.isEmpty())
        return {{}, refused};

    const quint64 samplesPerRow = width * channels;
    const quint64 sampleBytes = maxValue > 255 ? 2 : 1;
    const quint64 rowBytes = bitmap ? (width + 7) / 8 : samplesPerRow * sampleBytes;
    // A raw file must hold every row; a plain one at least a digit and a space per sample.
    const quint64 least = plain ? (bitmap ? 1 : 2) * samplesPerRow * height - 1 : rowBytes * height;
    if (!has(file, scan.at, least))
        return {{}, causes::truncated()};

    // Sample to 8 bits: round(v * 255 / maxval), as a table over every value up to maxval.
    std::vector<uchar> level(maxValue + 1);
    for (quint64 v = 0; v <= maxValue; ++v)
        level[v] = uchar((v * 255 + maxValue / 2) / maxValue);

    QImage image(int(width), int(height), QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    std::vector<quint32> samples(samplesPerRow);
    for (quint64 y = 0; y < height; ++y) {
        if (plain) {
            for (quint64 i = 0; i < samplesPerRow; ++i) {
                scan.skipSpace(false);
                if (scan.atEnd())
                    return {{}, causes::truncated()};
                if (!scan.atDigit())
                    return {{}, causes::damaged()};
                // In a plain PBM each digit is a sample of its own: "0110" is four.
                samples[i] = bitmap ? quint32(file[scan.at++] != '0') : quint32(scan.number());
            }
        } else {
            const uchar *row = &file[scan.at];
            scan.at += rowBytes;
            for (quint64 i = 0; i < samplesPerRow; ++i) {
                if (bitmap)
                    samples[i] = (row[i / 8] >> (7 - i % 8)) & 1;
                else if (sampleBytes == 2)
                    samples[i] = be16(row + 2 * i);
                else
                    samples[i] = row[i];
            }
        }
        if (!bitmap && *std::max_element(samples.begin(), samples.end()) > maxValue)
            return {{}, causes::damaged()};
        auto *to = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        for (quint64 x = 0; x < width; ++x) {
            if (bitmap) {
                to[x] = samples[x] ? qRgb(0, 0, 0) : qRgb(255, 255, 255); // 1 is black
            } else if (channels == 1) {
                const uchar g = level[samples[x]];
                to[x] = qRgb(g, g, g);
            } else {
                to[x] = qRgb(level[samples[3 * x]], level[samples[3 * x + 1]], level[samples[3 * x + 2]]);
            }
        }
    }
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
