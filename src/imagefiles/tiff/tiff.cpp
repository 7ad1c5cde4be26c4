#include "core/causes.h"
#include "core/pixelform.h"
#include "qt/qtfile.h"
#include "tiff/tifffile.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

// TIFF: the first directory's structure is checked with libtiff (every strip or tile within the
// file, the size within the caller's limits) before anything is decoded. 32-bit float samples
// are read here; every other kind goes to Qt's reader, which reads them right (16-bit samples
// become round(v / 257)).
namespace picunite::imagefiles {

namespace {

// libtiff's largest single allocation: far above any strip, tile or table of a picture we accept.
constexpr tmsize_t MaxAllocation = tmsize_t(256) * 1024 * 1024;

struct Memory
{
    Bytes file;
    quint64 at = 0;
};

tsize_t readMemory(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *memory = static_cast<Memory *>(handle);
    if (count < 0 || memory->at >= memory->file.size())
        return 0;
    const quint64 n = std::min<quint64>(quint64(count), memory->file.size() - memory->at);
    std::memcpy(into, memory->file.data() + memory->at, n);
    memory->at += n;
    return tsize_t(n);
}

tsize_t writeNothing(thandle_t, tdata_t, tsize_t)
{
    return -1;
}

toff_t seekMemory(thandle_t handle, toff_t offset, int whence)
{
    auto *memory = static_cast<Memory *>(handle);
    quint64 base = 0;
    if (whence == SEEK_CUR)
        base = memory->at;
    else if (whence == SEEK_END)
        base = memory->file.size();
    // An offset is unsigned here; libtiff passes a negative relative one as its two's complement.
    const quint64 target = base + quint64(offset);
    memory->at = target;
    return toff_t(target);
}

int closeMemory(thandle_t)
{
    return 0;
}

toff_t memorySize(thandle_t handle)
{
    return toff_t(static_cast<Memory *>(handle)->file.size());
}

int mapMemory(thandle_t handle, tdata_t *base, toff_t *size)
{
    auto *memory = static_cast<Memory *>(handle);
    *base = const_cast<uchar *>(memory->file.data()); // libtiff only reads a mapping opened "r"
    *size = toff_t(memory->file.size());
    return 1;
}

void unmapMemory(thandle_t, tdata_t, toff_t) { }

// Our refusal is the report: libtiff's messages are dropped, for our handles and for Qt's alike.
int dropMessage(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

struct TiffCloser
{
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Bytes per value of each TIFF field type (TIFF 6.0, section 2; 16 to 18 are BigTIFF's).
quint64 typeSize(quint16 type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
        return 8;
    default:
        return 0; // unknown: libtiff skips it, and so do we
    }
}

// The first directory (its entry count, entries and next offset) within the file, and every value
// its entries keep elsewhere: a file cut anywhere in them ends before its header does.
bool directoryWithin(Bytes file)
{
    if (!has(file, 0, 8))
        return false;
    const bool little = file[0] == 'I';
    auto u16 = [&](quint64 at) { return little ? le16(&file[at]) : be16(&file[at]); };
    auto u32 = [&](quint64 at) { return little ? le32(&file[at]) : be32(&file[at]); };
    const quint64 at = u32(4);
    if (!has(file, at, 2))
        return false;
    const quint64 entries = u16(at);
    if (!has(file, at + 2, entries * 12 + 4))
        return false;
    for (quint64 i = 0; i < entries; ++i) {
        const quint64 entry = at + 2 + i * 12;
        const quint64 bytes = typeSize(u16(entry + 2)) * u32(entry + 4);
        if (bytes > 4 && !has(file, u32(entry + 8), bytes))
            return false;
    }
    return true;
}

uchar toByte(float v)
{
    if (!(v > 0.0f)) // NaN too
        return 0;
    if (v >= 1.0f)
        return 255;
    return uchar(std::lround(v * 255.0f));
}

// Float samples, chunky: grey (1 sample) or RGB (3), with one extra sample of alpha or not.
ReadResult readFloat(TIFF *tiff, quint32 width, quint32 height)
{
    quint16 samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return {{}, causes::damaged()};
    quint16 colours = 0;
    if (photometric == PHOTOMETRIC_MINISBLACK)
        colours = 1;
    else if (photometric == PHOTOMETRIC_RGB)
        colours = 3;
    else
        return {{}, causes::unsupportedVariant()};
    if (planar != PLANARCONFIG_CONTIG)
        return {{}, causes::unsupportedVariant()};
    if (samples < colours)
        return {{}, causes::damaged()};
    quint16 extraCount = 0;
    quint16 *extraKinds = nullptr;
    TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    // The first extra sample is alpha when it says so; unspecified extra data is ignored.
    const quint16 extraKind = samples > colours && extraCount > 0 && extraKinds ? extraKinds[0] : 0;
    const bool alpha = extraKind == EXTRASAMPLE_ASSOCALPHA || extraKind == EXTRASAMPLE_UNASSALPHA;
    const bool premultiplied = extraKind == EXTRASAMPLE_ASSOCALPHA;

    QImage image(int(width), int(height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    // Straight alpha keeps the colour stored under a transparent pixel; premultiplied colour is
    // divided by its alpha, and where that is 0 nothing is left of it.
    auto store = [&](const float *s, QRgb *to) {
        float c[3] = {s[0], s[0], s[0]};
        if (colours == 3)
            c[1] = s[1], c[2] = s[2];
        const float a = alpha ? s[colours] : 1.0f;
        if (premultiplied) {
            if (!(a > 0.0f)) {
                *to = 0;
                return;
            }
            for (float &v : c)
                v /= std::min(a, 1.0f);
        }
        *to = qRgba(toByte(c[0]), toByte(c[1]), toByte(c[2]), alpha ? toByte(a) : 255);
    };

    if (!TIFFIsTiled(tiff)) {
        // Row by row, so that a small compressed strip cannot make us hold a large one whole.
        std::vector<float> row(std::size_t(width) * samples);
        if (quint64(TIFFScanlineSize64(tiff)) != row.size() * sizeof(float))
            return {{}, causes::damaged()};
        for (quint32 y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, row.data(), y, 0) < 0)
                return {{}, causes::damaged()};
            auto *to = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
            for (quint32 x = 0; x < width; ++x)
                store(&row[std::size_t(x) * samples], to + x);
        }
    } else {
        quint32 tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
        const quint64 tileBytes = quint64(tileWidth) * tileHeight * samples * sizeof(float);
        if (tileWidth == 0 || tileHeight == 0 || tileBytes > quint64(MaxAllocation)
            || quint64(TIFFTileSize64(tiff)) != tileBytes)
            return {{}, causes::damaged()};
        std::vector<float> tile(tileBytes / sizeof(float));
        for (quint32 ty = 0; ty < height; ty += tileHeight) {
            for (quint32 tx = 0; tx < width; tx += tileWidth) {
                if (TIFFReadTile(tiff, tile.data(), tx, ty, 0, 0) < 0)
                    return {{}, causes::damaged()};
                const quint32 rows = std::min(tileHeight, height - ty);
                const quint32 columns = std::min(tileWidth, width - tx);
                for (quint32 y = 0; y < rows; ++y) {
                    auto *to = reinterpret_cast<QRgb *>(image.scanLine(int(ty + y))) + tx;
                    const float *from = &tile[std::size_t(y) * tileWidth * samples];
                    for (quint32 x = 0; x < columns; ++x)
                        store(from + std::size_t(x) * samples, to + x);
                }
            }
        }
    }
    image = toStoredForm(std::move(image));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    return {std::move(image), {}};
}

} // namespace

ReadResult readTiff(Bytes file, const ReadOptions &options)
{
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    if (!directoryWithin(file))
        return {{}, causes::truncated()};

    Memory memory{file};
    TIFFOpenOptions *openOptions = TIFFOpenOptionsAlloc();
    if (!openOptions)
        return {{}, causes::outOfMemory()};
    TIFFOpenOptionsSetMaxSingleMemAlloc(openOptions, MaxAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(openOptions, dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(openOptions, dropMessage, nullptr);
    const TiffHandle tiff(TIFFClientOpenExt("picture", "r", &memory, readMemory, writeNothing, seekMemory, closeMemory,
        memorySize, mapMemory, unmapMemory, openOptions));
    TIFFOpenOptionsFree(openOptions);
    if (!tiff)
        return {{}, causes::damaged()};

    quint32 width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)
        || width == 0 || height == 0)
        return {{}, causes::damaged()};
    if (const Cause refused = sizeRefusal(width, height, options.limits); !refused.isEmpty())
        return {{}, refused};

    // Every strip or tile within the file: one that runs past its end was cut off.
    const quint32 striles = TIFFIsTiled(tiff.get()) ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    for (quint32 i = 0; i < striles; ++i) {
        const quint64 offset = TIFFGetStrileOffset(tiff.get(), i);
        const quint64 count = TIFFGetStrileByteCount(tiff.get(), i);
        if (count > 0 && !has(file, offset, count))
            return {{}, causes::truncated()};
    }

    quint16 sampleFormat = SAMPLEFORMAT_UINT, bits = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
        if (bits != 32) // half and double precision
            return {{}, causes::unsupportedVariant()};
        return readFloat(tiff.get(), width, height);
    }
    // Qt's reader shows signed samples as if unsigned and calls 32-bit integers damaged.
    if (sampleFormat == SAMPLEFORMAT_INT || sampleFormat == SAMPLEFORMAT_COMPLEXINT
        || sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP || bits > 16)
        return {{}, causes::unsupportedVariant()};
    return readWithQt(file, "tiff", options);
}

} // namespace picunite::imagefiles
