// The decoding core's samples to pixels: every kind of sample libtiff gives (tiffdecoder.h states
// the rules), in libtiff's layout: bit-packed samples most significant bit first, 8- to 64-bit
// ones whole and in the machine's byte order (libtiff has swapped them already).

#include "imagefiles/tiff/tiffdecoder.h"

#include "imagefiles/core/causes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace picunite::imagefiles::tiff {

namespace {

// 0 to 1 to 0 to 255, rounded to the nearest (halves up) and clamped; NaN is 0.
template <typename Real>
uchar realToByte(Real v)
{
    if (!(v > Real(0)))
        return 0;
    if (v >= Real(1))
        return 255;
    return uchar(std::lround(v * Real(255)));
}

// IEEE 754 binary16: 1 sign bit, 5 exponent bits (bias 15), 10 fraction bits.
float halfToFloat(quint16 h)
{
    const int exponent = h >> 10 & 0x1F;
    const int fraction = h & 0x3FF;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(fraction), -24); // subnormal
    else if (exponent == 31)
        v = fraction != 0 ? std::nanf("") : INFINITY;
    else
        v = std::ldexp(float(fraction | 0x400), exponent - 25);
    return h & 0x8000 ? -v : v;
}

// The n-bit sample `index` of a row, its bits most significant first (libtiff has already undone
// FillOrder 2); reads only the bytes that hold it.
quint32 bitsAt(const uchar *row, quint64 index, int bits)
{
    const quint64 bit = index * quint64(bits);
    const uchar *p = row + bit / 8;
    const int skip = int(bit % 8);
    quint32 v = *p & (0xFFu >> skip);
    int have = 8 - skip;
    while (have < bits) {
        v = v << 8 | *++p;
        have += 8;
    }
    return v >> (have - bits);
}

template <typename T>
T nativeAt(const uchar *row, quint64 index)
{
    T v;
    std::memcpy(&v, row + index * sizeof(T), sizeof(T));
    return v;
}

// The display libtiff's RGBA interface converts CIELab for (tif_getimage.c): sRGB's XYZ to RGB
// matrix, a white of luminance 100 at pixel value 255, a black of 1, and a gamma of 2.4.
constexpr TIFFDisplay SrgbDisplay
    = {{{3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}}, 100.0F, 100.0F,
        100.0F, 255, 255, 255, 1.0F, 1.0F, 1.0F, 2.4F, 2.4F, 2.4F};

quint32 tripleAt(const uchar *row, quint64 index)
{
    const uchar *p = row + index * 3;
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
        return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16;
    else
        return quint32(p[2]) | quint32(p[1]) << 8 | quint32(p[0]) << 16;
}

} // namespace

// libtiff's CIELab conversion, set up as its RGBA interface sets it up: the reference white from
// the WhitePoint tag (D50 when absent) at luminance 100. A white point that would make the tables
// infinite or NaN (libtiff would index them with such a value) is refused as damaged.
Cause TiffDecoder::setUpLab()
{
    float *white = nullptr;
    TIFFGetFieldDefaulted(m_client->tiff(), TIFFTAG_WHITEPOINT, &white);
    if (!white || !std::isfinite(white[0]) || !std::isfinite(white[1]) || white[1] == 0.0F)
        return causes::damaged();
    float reference[3];
    reference[1] = 100.0F;
    reference[0] = white[0] / white[1] * reference[1];
    reference[2] = (1.0F - white[0] - white[1]) / white[1] * reference[1];
    for (const float v : reference)
        if (!(std::fabs(v) <= 1.0e4F))
            return causes::damaged();
    m_lab = std::make_unique<TIFFCIELabToRGB>();
    if (TIFFCIELabToRGBInit(m_lab.get(), &SrgbDisplay, reference) < 0)
        return causes::damaged();
    return {};
}

// libtiff's YCbCr conversion, with the tables TIFFYCbCrToRGBInit lays out behind its header, and
// the coefficients and reference values its RGBA interface accepts.
Cause TiffDecoder::setUpYCbCr()
{
    TIFF *tiff = m_client->tiff();
    float *luma = nullptr, *reference = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_YCBCRCOEFFICIENTS, &luma);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_REFERENCEBLACKWHITE, &reference);
    if (!luma || !reference || std::isnan(luma[0]) || luma[1] == 0.0F || std::isnan(luma[1]) || std::isnan(luma[2]))
        return causes::damaged();
    for (int i = 0; i < 6; ++i)
        if (std::isnan(reference[i]))
            return causes::damaged();
    const std::size_t header = (sizeof(TIFFYCbCrToRGB) + sizeof(long) - 1) / sizeof(long) * sizeof(long);
    const std::size_t bytes
        = header + 4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) + 3 * 256 * sizeof(qint32);
    m_ycbcrTables = std::make_unique<uchar[]>(bytes);
    m_ycbcr = reinterpret_cast<TIFFYCbCrToRGB *>(m_ycbcrTables.get());
    if (TIFFYCbCrToRGBInit(m_ycbcr, luma, reference) < 0)
        return causes::damaged();
    return {};
}

// RGB of 8-bit CIELab (a* and b* signed) or YCbCr, as libtiff's RGBA interface converts them.
quint32 TiffDecoder::labOrYCbCr(quint32 first, quint32 second, quint32 third) const
{
    quint32 r = 0, g = 0, b = 0;
    if (m_colour == Colour::Lab) {
        float x = 0, y = 0, z = 0;
        TIFFCIELabToXYZ(m_lab.get(), first, qint8(uchar(second)), qint8(uchar(third)), &x, &y, &z);
        TIFFXYZToRGB(m_lab.get(), x, y, z, &r, &g, &b);
    } else {
        TIFFYCbCrtoRGB(m_ycbcr, first, qint32(second), qint32(third), &r, &g, &b);
    }
    return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}

template <typename Fetch>
void TiffDecoder::convertIntegers(Fetch fetch, int count, quint32 *out) const
{
    const uchar *narrow = m_narrow.data();
    const quint32 max = m_max;
    // Associated alpha: each colour is c * 255 / a of the stored values, rounded and capped.
    auto straight = [&](quint32 v, quint32 a) -> quint32 {
        return m_premultiplied ? std::min<quint32>(255, (v * 510 + a) / (2 * a)) : narrow[v];
    };
    for (int x = 0; x < count; ++x) {
        const quint32 a = m_alphaSample >= 0 ? fetch(m_alphaSample, x) : max;
        if (m_premultiplied && a == 0) {
            out[x] = 0;
            continue;
        }
        const quint32 alpha = quint32(narrow[a]) << 24;
        switch (m_colour) {
        case Colour::Grey: {
            quint32 v = fetch(0, x);
            if (m_inverted)
                v = max - v;
            out[x] = alpha | straight(v, a) * 0x010101u;
            break;
        }
        case Colour::Rgb:
            out[x] = alpha | straight(fetch(0, x), a) << 16 | straight(fetch(1, x), a) << 8 | straight(fetch(2, x), a);
            break;
        case Colour::Palette:
            out[x] = alpha | (m_palette[fetch(0, x)] & 0xFFFFFFu);
            break;
        case Colour::Cmyk: {
            // libtiff's rule for 8-bit CMYK: each channel (255 - k) * (255 - c) / 255, truncated.
            const quint32 k = 255 - narrow[fetch(3, x)];
            const quint32 r = k * (255 - narrow[fetch(0, x)]) / 255;
            const quint32 g = k * (255 - narrow[fetch(1, x)]) / 255;
            const quint32 b = k * (255 - narrow[fetch(2, x)]) / 255;
            out[x] = alpha | r << 16 | g << 8 | b;
            break;
        }
        case Colour::Lab:
        case Colour::YCbCr: {
            // Associated alpha: the converted colour divided by it.
            const quint32 rgb = labOrYCbCr(fetch(0, x), fetch(1, x), fetch(2, x));
            out[x] = alpha | straight(rgb >> 16, a) << 16 | straight(rgb >> 8 & 0xFF, a) << 8 | straight(rgb & 0xFF, a);
            break;
        }
        }
    }
}

template <typename Fetch>
void TiffDecoder::convertFloats(Fetch fetch, int count, quint32 *out) const
{
    using Real = decltype(fetch(0, 0));
    const bool alpha = m_alphaSample >= 0;
    const bool rgb = m_colour == Colour::Rgb;
    // Straight alpha keeps the colour stored under a transparent pixel; premultiplied colour is
    // divided by its alpha, and where that is 0 nothing is left of it.
    for (int x = 0; x < count; ++x) {
        Real c[3] = {fetch(0, x), 0, 0};
        c[1] = rgb ? fetch(1, x) : c[0];
        c[2] = rgb ? fetch(2, x) : c[0];
        const Real a = alpha ? fetch(m_alphaSample, x) : Real(1);
        if (m_premultiplied) {
            if (!(a > Real(0))) {
                out[x] = 0;
                continue;
            }
            for (Real &v : c)
                v /= std::min(a, Real(1));
        }
        out[x] = quint32(alpha ? realToByte(a) : 255) << 24 | quint32(realToByte(c[0])) << 16
            | quint32(realToByte(c[1])) << 8 | realToByte(c[2]);
    }
}

// `convert` called with the samples of a row: fetch(s, x), sample s of pixel x, from its plane or
// from the one row that holds every sample.
template <typename Read, typename Convert>
void TiffDecoder::withSamples(const uchar *const *rows, Read read, Convert convert) const
{
    const quint64 spp = quint64(m_samples);
    if (m_planar)
        convert([&](int s, int x) { return read(rows[s], quint64(x)); });
    else
        convert([&](int s, int x) { return read(rows[0], quint64(x) * spp + quint64(s)); });
}

void TiffDecoder::convert(const uchar *const *rows, int count, quint32 *out) const
{
    auto floats = [&](auto fetch) { convertFloats(fetch, count, out); };
    auto integers = [&](auto fetch) { convertIntegers(fetch, count, out); };
    if (m_float) {
        if (m_bits == 16)
            withSamples(
                rows, [](const uchar *row, quint64 i) { return halfToFloat(nativeAt<quint16>(row, i)); }, floats);
        else if (m_bits == 32)
            withSamples(rows, nativeAt<float>, floats);
        else
            withSamples(rows, nativeAt<double>, floats);
        return;
    }
    const quint32 flip = m_signFlip;
    const int shift = m_shift;
    if (m_bits == 8 && !m_planar && flip == 0) {
        const quint64 spp = quint64(m_samples);
        const uchar *in = rows[0];
        if (m_colour == Colour::Rgb && m_alphaSample < 0) { // the common case, kept tight
            for (int x = 0; x < count; ++x, in += spp)
                out[x] = 0xFF000000u | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
            return;
        }
        if (m_colour == Colour::Grey && m_alphaSample < 0 && !m_inverted && spp == 1) {
            for (int x = 0; x < count; ++x)
                out[x] = 0xFF000000u | quint32(in[x]) * 0x010101u;
            return;
        }
        integers([&](int s, int x) { return quint32(in[quint64(x) * spp + quint64(s)]); });
        return;
    }
    // Signed samples offset by flipping their sign bit; 24- and 32-bit ones cut to their top 8 bits.
    switch (m_bits) {
    case 8:
        withSamples(
            rows, [&](const uchar *row, quint64 i) { return quint32(row[i]) ^ flip; }, integers);
        break;
    case 16:
        withSamples(
            rows, [&](const uchar *row, quint64 i) { return quint32(nativeAt<quint16>(row, i)) ^ flip; }, integers);
        break;
    case 24:
        withSamples(
            rows, [&](const uchar *row, quint64 i) { return (tripleAt(row, i) ^ flip) >> shift; }, integers);
        break;
    case 32:
        withSamples(
            rows, [&](const uchar *row, quint64 i) { return (nativeAt<quint32>(row, i) ^ flip) >> shift; }, integers);
        break;
    default: {
        const int bits = m_bits;
        withSamples(
            rows, [&](const uchar *row, quint64 i) { return bitsAt(row, i, bits); }, integers);
        break;
    }
    }
}

} // namespace picunite::imagefiles::tiff
