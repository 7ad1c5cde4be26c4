#include "core/causes.h"
#include "rows/rowsource.h"
#include "tiff/tifffile.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace picunite::imagefiles::rowsources {

namespace {

// libtiff's largest single allocation, as for the whole-picture reader.
constexpr tmsize_t MaxAllocation = tmsize_t(256) * 1024 * 1024;
// No codec libtiff has gives more than this many bytes per stored byte (LZW's longest code makes
// 4096 bytes of 12 bits): strips and tiles smaller than this share of the rows cannot hold them.
constexpr quint64 MostExpandedPerByte = 4096;

struct Handle
{
    RowInput *input;
    quint64 at = 0;
};

tsize_t readInput(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *h = static_cast<Handle *>(handle);
    if (count < 0 || h->at >= h->input->size())
        return 0;
    const quint64 n = std::min<quint64>(quint64(count), h->input->size() - h->at);
    if (!h->input->readAt(h->at, into, std::size_t(n)))
        return -1;
    h->at += n;
    return tsize_t(n);
}

tsize_t writeNothing(thandle_t, tdata_t, tsize_t)
{
    return -1;
}

toff_t seekInput(thandle_t handle, toff_t offset, int whence)
{
    auto *h = static_cast<Handle *>(handle);
    const quint64 base = whence == SEEK_CUR ? h->at : whence == SEEK_END ? h->input->size() : 0;
    h->at = base + quint64(offset); // a negative relative offset comes as its two's complement
    return toff_t(h->at);
}

int closeNothing(thandle_t)
{
    return 0;
}

toff_t inputSize(thandle_t handle)
{
    return toff_t(static_cast<Handle *>(handle)->input->size());
}

int noMapping(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}

void noUnmapping(thandle_t, tdata_t, toff_t) { }

int dropMessage(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

enum class TiffKind { Rgb, Grey };

// 8-bit RGB and grey (0 black), contiguous samples, as Qt's reader gives them value for value; any
// other kind is read whole: a turned picture, and alpha, which Qt's reader premultiplies and
// divides out again, changing the colours of the pixels that are not opaque.
class TiffRows : public RowSource
{
public:
    explicit TiffRows(std::unique_ptr<RowInput> input)
        : m_input(std::move(input))
        , m_handle{m_input.get()}
    { }

    ~TiffRows() override
    {
        if (m_tiff)
            TIFFClose(m_tiff);
    }

    bool start(const SizeLimits &limits, Cause &refusal)
    {
        TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
        if (!options)
            return false;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, MaxAllocation);
        TIFFOpenOptionsSetErrorHandlerExtR(options, dropMessage, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, dropMessage, nullptr);
        m_tiff = TIFFClientOpenExt("picture", "rm", &m_handle, readInput, writeNothing, seekInput, closeNothing,
            inputSize, noMapping, noUnmapping, options);
        TIFFOpenOptionsFree(options);
        if (!m_tiff)
            return false;
        quint32 width = 0, height = 0;
        quint16 bits = 0, samples = 0, photometric = 0, planar = 0, format = 0, orientation = 0;
        if (!TIFFGetField(m_tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(m_tiff, TIFFTAG_IMAGELENGTH, &height)
            || !TIFFGetField(m_tiff, TIFFTAG_PHOTOMETRIC, &photometric) || width == 0 || height == 0)
            return false;
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ORIENTATION, &orientation);
        quint16 extraCount = 0;
        quint16 *extraKinds = nullptr;
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
        if (bits != 8 || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT
            || orientation != ORIENTATION_TOPLEFT)
            return false;
        if (photometric == PHOTOMETRIC_RGB && samples == 3 && extraCount == 0)
            m_kind = TiffKind::Rgb;
        else if (photometric == PHOTOMETRIC_MINISBLACK && samples == 1 && extraCount == 0)
            m_kind = TiffKind::Grey;
        else
            return false;
        if (Cause refused = sizeRefusal(width, height, limits); !refused.isEmpty()) {
            refusal = refused;
            return false;
        }
        // Every strip or tile within the file, and together enough of them to hold the rows.
        const quint32 striles = TIFFIsTiled(m_tiff) ? TIFFNumberOfTiles(m_tiff) : TIFFNumberOfStrips(m_tiff);
        quint64 stored = 0;
        for (quint32 i = 0; i < striles; ++i) {
            const quint64 offset = TIFFGetStrileOffset(m_tiff, i);
            const quint64 count = TIFFGetStrileByteCount(m_tiff, i);
            if (offset > m_input->size() || count > m_input->size() - offset) {
                refusal = causes::truncated();
                return false;
            }
            stored += count;
        }
        const quint64 rowBytes = quint64(width) * samples;
        if (rowBytes * height / MostExpandedPerByte > stored) {
            refusal = causes::truncated();
            return false;
        }
        m_width = int(width);
        m_height = int(height);
        m_samples = samples;
        if (TIFFIsTiled(m_tiff)) {
            quint32 tileWidth = 0, tileHeight = 0;
            TIFFGetField(m_tiff, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(m_tiff, TIFFTAG_TILELENGTH, &tileHeight);
            // Tiles past these bounds are of no picture we take by rows: read whole, if at all.
            const quint64 tileBytes = quint64(tileWidth) * tileHeight * samples;
            if (tileWidth == 0 || tileHeight == 0 || tileBytes > quint64(MaxAllocation)
                || rowBytes * tileHeight > quint64(MaxAllocation))
                return false;
            m_tileWidth = int(tileWidth);
            m_tileHeight = int(tileHeight);
            m_tile.resize(std::size_t(tileWidth) * tileHeight * samples);
            m_tileRows.resize(std::size_t(rowBytes) * tileHeight);
        } else {
            m_row.resize(std::size_t(TIFFScanlineSize64(m_tiff)));
            if (m_row.size() < rowBytes) {
                refusal = causes::damaged();
                return false;
            }
        }
        return true;
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        for (int i = 0; i < count; ++i, ++m_next) {
            const uchar *row = m_tileWidth ? tileRow(m_next) : scanline(m_next);
            if (!row)
                return fail(causes::damaged());
            convert(row, reinterpret_cast<quint32 *>(into + stride * i));
        }
        return true;
    }

private:
    const uchar *scanline(int y)
    {
        return TIFFReadScanline(m_tiff, m_row.data(), quint32(y), 0) < 0 ? nullptr : m_row.data();
    }

    // The tiles of one tile row are decoded together, when the first of their rows is asked for.
    const uchar *tileRow(int y)
    {
        const int band = y / m_tileHeight;
        const std::size_t rowBytes = std::size_t(m_width) * m_samples;
        if (band != m_tileBand) {
            for (int x = 0; x < m_width; x += m_tileWidth) {
                if (TIFFReadTile(m_tiff, m_tile.data(), quint32(x), quint32(band * m_tileHeight), 0, 0) < 0)
                    return nullptr;
                const std::size_t columns = std::size_t(std::min(m_tileWidth, m_width - x)) * m_samples;
                for (int r = 0; r < m_tileHeight; ++r)
                    std::memcpy(m_tileRows.data() + rowBytes * r + std::size_t(x) * m_samples,
                        m_tile.data() + std::size_t(r) * m_tileWidth * m_samples, columns);
            }
            m_tileBand = band;
        }
        return m_tileRows.data() + rowBytes * std::size_t(y - band * m_tileHeight);
    }

    void convert(const uchar *in, quint32 *out) const
    {
        switch (m_kind) {
        case TiffKind::Rgb:
            for (int x = 0; x < m_width; ++x, in += 3)
                out[x] = 0xFF000000u | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
            break;
        case TiffKind::Grey:
            for (int x = 0; x < m_width; ++x)
                out[x] = 0xFF000000u | quint32(in[x]) * 0x010101u;
            break;
        }
    }

    std::unique_ptr<RowInput> m_input;
    Handle m_handle;
    TIFF *m_tiff = nullptr;
    TiffKind m_kind = TiffKind::Rgb;
    int m_samples = 0;
    int m_next = 0;
    std::vector<uchar> m_row;
    int m_tileWidth = 0;
    int m_tileHeight = 0;
    int m_tileBand = -1;
    std::vector<uchar> m_tile;
    std::vector<uchar> m_tileRows;
};

} // namespace

RowSourceOpen openTiff(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    auto rows = std::make_unique<TiffRows>(std::move(input));
    Cause refusal;
    if (!rows->start(limits, refusal))
        return {{}, refusal};
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
