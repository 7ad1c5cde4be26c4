#pragma once

#include "base/bytes.h"
#include "imagefiles/core/sizelimits.h"
#include "imagefiles/rows/rowsource.h"
#include "imagefiles/tiff/tiffclient.h"

#include "imagefiles/core/causes.h"
#include <QtGlobal>

#include <memory>
#include <vector>

// The one decoding core of both TIFF readers: the whole-picture reader calls it for every band of
// the picture, the band reader for each band as its rows are asked for. It reads the first
// directory of a TIFF or BigTIFF, top down in bands of rows, as ARGB32 with straight alpha.
//
// Grey, RGB, palette and CMYK samples, contiguous or planar, are read here:
// - unsigned integers of 1 to 16 bits: v becomes round(v * 255 / (2^n - 1)); of 24 and 32 bits,
//   their top 8 bits;
// - signed integers of 8, 16, 24 and 32 bits: offset to unsigned (-2^(n-1) becomes 0), then as
//   unsigned ones;
// - IEEE floats of 16, 32 and 64 bits (grey and RGB): 0 to 1 scaled to 0 to 255, rounded to the
//   nearest (halves up) and clamped; NaN is 0.
// A palette of 16-bit entries is narrowed as libtiff's RGBA interface narrows it (v >> 8), one
// whose every entry is below 256 taken as 8-bit; CMYK becomes RGB as that interface makes it of
// 8-bit samples, each channel (255 - k) * (255 - c) / 255 truncated. YCbCr, CIELab, LogLuv, LogL
// and the other colour spaces that libtiff's RGBA interface knows are converted by it, opaque
// (LogLuv and LogL through libtiff's own 8-bit conversion). The first extra sample is alpha when
// ExtraSamples says so, and so is the one sample after grey or RGB when there is no ExtraSamples;
// associated alpha is made straight (c * 255 / a, rounded). A RowsPerStrip of 2^31 or more is the
// whole picture in one strip.
namespace picunite::imagefiles::tiff {

class TiffDecoder
{
public:
    // Null on a refusal, with `cause` set: a file that ends before its directory or its strips do
    // is truncated, a kind we do not read an unsupported variant, a picture beyond `limits` (or one
    // whose strips or tiles would decode to far more than its pixels) too large. `input` must
    // outlive the decoder.
    static std::unique_ptr<TiffDecoder> open(RowInput &input, const SizeLimits &limits, Cause &cause);
    ~TiffDecoder();
    TiffDecoder(const TiffDecoder &) = delete;
    TiffDecoder &operator=(const TiffDecoder &) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    bool hasAlpha() const { return m_alphaSample >= 0; }
    // The Orientation tag, 1 to 8 as EXIF numbers them; 1 when absent or out of range. The rows
    // come as stored.
    int orientation() const { return m_orientation; }
    // Rows that each nextBand() gives (the last band may have fewer): one for strips read row by
    // row, the tile height for tiles, the strip height where libtiff's RGBA interface converts.
    int bandHeight() const { return m_bandHeight; }
    // Bytes the decoder holds besides its caller's rows, for a caller that bounds its memory.
    quint64 heldBytes() const { return m_heldBytes; }

    // The next band, min(bandHeight(), rows left) rows `stride` bytes apart. False on a file that
    // breaks; cause() says why.
    bool nextBand(uchar *into, qsizetype stride);
    const Cause &cause() const { return m_cause; }

private:
    enum class Path { Scanlines, Tiles, Rgba };
    enum class Colour { Grey, Rgb, Palette, Cmyk, Lab, YCbCr };

    TiffDecoder() = default;
    Cause setUp(RowInput &input, const SizeLimits &limits);
    Cause setUpSamples(quint16 photometric, quint16 compression);
    Cause setUpSampleKind(quint16 format);
    Cause setUpColour(quint16 photometric, bool plainIntegers, int &colours);
    Cause setUpPalette();
    Cause setUpRgba();
    void setUpAlpha(int colours);
    Cause setUpLab();
    Cause setUpYCbCr();
    quint32 labOrYCbCr(quint32 first, quint32 second, quint32 third) const;
    Cause setUpBuffers(RowInput &input);
    bool fail(const Cause &cause);
    void convert(const uchar *const *rows, int count, quint32 *out) const;
    template <typename Fetch>
    void convertIntegers(Fetch fetch, int count, quint32 *out) const;
    template <typename Fetch>
    void convertFloats(Fetch fetch, int count, quint32 *out) const;
    template <typename Read, typename Convert>
    void withSamples(const uchar *const *rows, Read read, Convert convert) const;

    std::unique_ptr<RowInput> m_patched; // the input with RowsPerStrip mended; outlives every client
    std::vector<uchar> m_rawTile; // libtiff's buffer for an uncompressed tile's stored bytes; outlives m_client
    std::unique_ptr<TiffClient> m_client;
    // Planar strips: one client per plane read, each with its own decoding state, so that every
    // plane is read in order; m_planes[0] is m_client.
    std::vector<std::unique_ptr<TiffClient>> m_extraClients;
    std::vector<TIFF *> m_planes;
    TIFFRGBAImage m_rgba{};
    bool m_rgbaBegun = false;

    Path m_path = Path::Scanlines;
    Colour m_colour = Colour::Grey;
    int m_width = 0;
    int m_height = 0;
    int m_orientation = 1;
    int m_bandHeight = 1;
    quint64 m_heldBytes = 0;
    int m_next = 0;

    int m_bits = 8;
    int m_samples = 1;
    int m_used = 1; // samples read per pixel: the colours, then alpha if any
    bool m_planar = false;
    bool m_float = false;
    quint32 m_signFlip = 0; // the sign bit of signed integers, flipped to offset them to unsigned
    int m_shift = 0; // 24- and 32-bit integers: the bits below their top 8
    bool m_inverted = false; // 0 is white
    int m_alphaSample = -1;
    bool m_premultiplied = false;
    quint32 m_max = 255; // the largest integer sample, after the offset and the shift
    std::vector<uchar> m_narrow; // v -> round(v * 255 / m_max)
    std::vector<quint32> m_palette;
    std::unique_ptr<TIFFCIELabToRGB> m_lab; // libtiff's tables for CIELab, where we read it
    std::unique_ptr<uchar[]> m_ycbcrTables; // libtiff's tables for YCbCr, behind m_ycbcr
    TIFFYCbCrToRGB *m_ycbcr = nullptr;

    int m_tileWidth = 0;
    int m_tileHeight = 0;
    quint64 m_tileRowBytes = 0;
    bool m_clearRows = false; // each row's buffer cleared before it is decoded
    std::vector<std::vector<uchar>> m_buffers; // a row or a tile per plane read
    std::vector<quint32> m_raster; // the RGBA interface's band, where the caller's rows are not one block

    Cause m_cause;
};

} // namespace picunite::imagefiles::tiff
