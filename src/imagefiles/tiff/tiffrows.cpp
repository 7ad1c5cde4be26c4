#include "imagefiles/core/causes.h"
#include "imagefiles/rows/rowsource.h"
#include "imagefiles/tiff/tiffdecoder.h"
#include "imagefiles/tiff/tifffile.h"
#include "imagefiles/tiff/tiffmetadata.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace picunite::imagefiles::rowsources {

namespace {

// The most a band reader holds besides its caller's rows: a picture whose strips or tiles need
// more is read whole, within the whole-picture limits.
constexpr quint64 MostHeld = quint64(256) << 20;

// The whole-picture reader's decoder, one band at a time: rows are decoded as they are asked for,
// and a band of tiles (or of the RGBA interface's strips) is kept until its last row is taken.
class TiffRows : public RowSource
{
public:
    TiffRows(std::unique_ptr<RowInput> input, std::unique_ptr<tiff::TiffDecoder> decoder)
        : m_input(std::move(input))
        , m_decoder(std::move(decoder))
    {
        m_width = m_decoder->width();
        m_height = m_decoder->height();
        m_alpha = m_decoder->hasAlpha();
        if (m_decoder->bandHeight() > 1)
            m_band.resize(std::size_t(m_width) * std::size_t(m_decoder->bandHeight()));
    }

    void keep(Metadata metadata) { m_metadata = std::move(metadata); }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty())
            return false;
        if (count < 0 || count > m_height - m_next)
            return fail(causes::damaged());
        const std::size_t rowBytes = std::size_t(m_width) * 4;
        for (int i = 0; i < count; ++i, ++m_next) {
            uchar *to = into + stride * i;
            if (m_band.empty()) {
                if (!m_decoder->nextBand(to, stride))
                    return fail(m_decoder->cause());
                continue;
            }
            if (m_bandAt == m_bandRows) {
                if (!m_decoder->nextBand(reinterpret_cast<uchar *>(m_band.data()), qsizetype(rowBytes)))
                    return fail(m_decoder->cause());
                m_bandRows = std::min(m_decoder->bandHeight(), m_height - m_next);
                m_bandAt = 0;
            }
            std::memcpy(to, m_band.data() + std::size_t(m_bandAt++) * std::size_t(m_width), rowBytes);
        }
        return true;
    }

private:
    std::unique_ptr<RowInput> m_input; // before the decoder, which reads it until destroyed
    std::unique_ptr<tiff::TiffDecoder> m_decoder;
    std::vector<quint32> m_band;
    int m_bandRows = 0;
    int m_bandAt = 0;
    int m_next = 0;
};

} // namespace

RowSourceOpen openTiff(std::unique_ptr<RowInput> input, const SizeLimits &limits)
{
    Cause cause;
    auto decoder = tiff::TiffDecoder::open(*input, limits, cause);
    if (!decoder)
        return {{}, cause};
    // A turned picture needs its last rows first, and a band of many rows that large is better
    // held by the whole-picture reader's own image: both are read whole. Rows read one at a time
    // are held whatever their width, as the caller holds its own.
    const quint64 band = quint64(decoder->width()) * quint64(decoder->bandHeight()) * 4;
    if (decoder->orientation() != 1 || (decoder->bandHeight() > 1 && band + decoder->heldBytes() > MostHeld))
        return {};
    Metadata metadata = tiff::tiffMetadata(*input);
    auto rows = std::make_unique<TiffRows>(std::move(input), std::move(decoder));
    rows->keep(std::move(metadata));
    return {std::move(rows), {}};
}

} // namespace picunite::imagefiles::rowsources
