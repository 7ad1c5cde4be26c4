/*
 * Turns the compressed image data that a Layout describes into a 32-bit QImage, holding the whole
 * picture in memory. decodeFast inflates the joined stream into one buffer of filtered rows, each
 * a filter byte followed by its samples, then walks down it once. unfilterRow restores a row in
 * place from the row above, and RowConverter then writes it out as ARGB words. Rows must go top
 * down, since each needs the restored bytes of the one before. The converter's palette and colour
 * key are worked out once from the Layout and only read after that.
 */
#include "pngfast.h"
#include "causes.h"
#include "pixelform.h"
#include "pngunfilter.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <new>

namespace picunite::imagefiles::png {

namespace {

inline quint32 pixel(quint32 a, quint32 r, quint32 g, quint32 b)
{
    // Nothing is masked here, so each argument must already be within 0 to 255 or it would spill
    // into the channel above.
    return a << 24 | r << 16 | g << 8 | b;
}

// round(v / 257): what libpng's png_set_scale_16 gives, for every v (the tests hold it to that).
inline quint32 to8(quint32 v)
{
    // Adding 128, half of 257 rounded down, makes the division round to nearest: 128 gives 256 /
    // 257 = 0, 129 gives 257 / 257 = 1, and 65535 gives 255.
    return (v + 128) / 257;
}

inline quint32 sample16(const uchar *p)
{
    // PNG stores 16-bit samples high byte first; building the value from bytes works on either
    // endianness and at odd addresses.
    return quint32(p[0]) << 8 | p[1];
}

// One unfiltered row into one picture row. A tRNS colour is compared with the samples at 16 bits
// for 16-bit pictures, and with its low `depth` bits otherwise, as libpng compares it.
struct RowConverter
{
    // Held by reference, so the Layout must outlive the converter.
    const Layout &layout;
    // Always 256 entries, so an 8-bit index needs no bounds check in convert().
    quint32 palette[256];
    quint32 key[3] = {0, 0, 0};
    bool keyed = false;

    explicit RowConverter(const Layout &l)
        : layout(l)
    {
        // Indexes past the palette are opaque black, as libpng (whose palette is 256 zeroed
        // entries) gives them.
        const quint32 entries = layout.colourType == Indexed ? quint32(layout.palette.size() / 3) : 0;
        for (quint32 i = 0; i < 256; ++i) {
            const uchar *rgb = i < entries ? layout.palette.data() + 3 * i : nullptr;
            // A transparency table may be shorter than the palette; the entries it leaves out are
            // opaque.
            const quint32 alpha = i < layout.transparency.size() ? layout.transparency[i] : 255;
            palette[i] = rgb ? pixel(alpha, rgb[0], rgb[1], rgb[2]) : pixel(255, 0, 0, 0);
        }
        if ((layout.colourType == Grey || layout.colourType == Rgb) && !layout.transparency.empty()) {
            keyed = true;
            // At depth 4 the mask is 15, so a stored key of 0x0123 is compared as 3.
            const quint32 mask = layout.bitDepth == 16 ? 0xFFFFu : (1u << layout.bitDepth) - 1;
            // One key per two bytes: one for grey, three for RGB. key has room for three, so the
            // table may hold at most six bytes here.
            for (std::size_t c = 0; c < layout.transparency.size() / 2; ++c)
                key[c] = sample16(layout.transparency.data() + 2 * c) & mask;
        }
    }

    void convert(const uchar *row, quint32 *out) const
    {
        const int width = int(layout.width);
        const int depth = layout.bitDepth;
        switch (layout.colourType) {
        case Grey:
            if (depth < 8)
                greyLow(row, out, width, depth);
            else if (depth == 8)
                for (int x = 0; x < width; ++x)
                    out[x] = pixel(keyed && row[x] == key[0] ? 0 : 255, row[x], row[x], row[x]);
            else
                for (int x = 0; x < width; ++x) {
                    const quint32 v = sample16(row + 2 * x);
                    // The key is compared with v, not g: 129 and 300 both reduce to 1, yet only
                    // one of them can be the transparent value.
                    const quint32 g = to8(v);
                    out[x] = pixel(keyed && v == key[0] ? 0 : 255, g, g, g);
                }
            break;
        case Rgb:
            if (depth == 8 && !keyed)
                for (int x = 0; x < width; ++x)
                    out[x] = pixel(255, row[3 * x], row[3 * x + 1], row[3 * x + 2]);
            else if (depth == 8)
                for (int x = 0; x < width; ++x) {
                    const uchar *p = row + 3 * x;
                    const bool clear = p[0] == key[0] && p[1] == key[1] && p[2] == key[2];
                    out[x] = pixel(clear ? 0 : 255, p[0], p[1], p[2]);
                }
            else
                for (int x = 0; x < width; ++x) {
                    const uchar *p = row + 6 * x;
                    const quint32 r = sample16(p), g = sample16(p + 2), b = sample16(p + 4);
                    const bool clear = keyed && r == key[0] && g == key[1] && b == key[2];
                    out[x] = pixel(clear ? 0 : 255, to8(r), to8(g), to8(b));
                }
            break;
        case Indexed:
            if (depth == 8)
                for (int x = 0; x < width; ++x)
                    out[x] = palette[row[x]];
            else
                for (int x = 0; x < width; ++x)
                    out[x] = palette[packedSample(row, x, depth)];
            break;
        case GreyAlpha:
            if (depth == 8)
                for (int x = 0; x < width; ++x)
                    out[x] = pixel(row[2 * x + 1], row[2 * x], row[2 * x], row[2 * x]);
            else
                for (int x = 0; x < width; ++x) {
                    const quint32 g = to8(sample16(row + 4 * x));
                    out[x] = pixel(to8(sample16(row + 4 * x + 2)), g, g, g);
                }
            break;
        case Rgba:
            if (depth == 8)
                for (int x = 0; x < width; ++x) {
                    // R G B A in memory, A B G R as a little-endian word: swap R and B.
                    quint32 v;
                    // memcpy because the row starts one byte into its stride and need not be
                    // aligned for a 32-bit read. With R, G, B, A = 11, 22, 33, 44 in hex, v is
                    // 0x44332211 and the result 0x44112233.
                    std::memcpy(&v, row + 4 * x, 4);
                    out[x] = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
                }
            else
                for (int x = 0; x < width; ++x) {
                    const uchar *p = row + 8 * x;
                    out[x] = pixel(to8(sample16(p + 6)), to8(sample16(p)), to8(sample16(p + 2)), to8(sample16(p + 4)));
                }
            break;
        default:
            break;
        }
    }

    static quint32 packedSample(const uchar *row, int x, int depth)
    {
        // Samples are packed from the high bits down. For x = 5 at depth 2, bit is 10: byte 1,
        // shifted right by 8 - 2 - 2 = 4 and masked with 3.
        const quint32 bit = quint32(x) * quint32(depth);
        return quint32(row[bit >> 3] >> (8 - depth - int(bit & 7))) & ((1u << depth) - 1);
    }

    void greyLow(const uchar *row, quint32 *out, int width, int depth) const
    {
        const quint32 scale = 255 / ((1u << depth) - 1); // 255, 85, 17: exact for 1, 2, 4 bits
        for (int x = 0; x < width; ++x) {
            // The key is compared with the raw sample, before scaling, because it was masked to
            // the same depth.
            const quint32 v = packedSample(row, x, depth);
            const quint32 g = v * scale;
            out[x] = pixel(keyed && v == key[0] ? 0 : 255, g, g, g);
        }
    }
};

struct FreeDecompressor
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

} // namespace

// Expects rows stored in one pass, top to bottom, and dimensions that fit an int. The filtered
// rows and the picture are both in memory until it returns.
ReadResult decodeFast(const Layout &layout)
{
    const quint64 rowBytes = layout.rowBytes();
    const quint64 stride = rowBytes + 1;
    const quint64 total = layout.filteredSize();
    // Left uninitialised, as a successful inflate fills every byte; nothrow turns a failed
    // allocation into a reported cause.
    std::unique_ptr<uchar[]> rows(new (std::nothrow) uchar[total]);
    if (!rows)
        return {{}, causes::outOfMemory()};
    {
        // libdeflate wants the stream whole: borrowed when it is one IDAT, else joined once.
        std::vector<uchar> joined;
        // stream only points at the bytes, so joined is declared outside the branch to live as
        // long as the inflating does. The enclosing block then frees it and the decompressor
        // before the picture is allocated.
        Bytes stream = layout.imageData.size() == 1 ? layout.imageData.front() : Bytes{};
        if (layout.imageData.size() > 1) {
            joined.reserve(layout.imageDataSize);
            for (const Bytes &chunk : layout.imageData)
                joined.insert(joined.end(), chunk.begin(), chunk.end());
            stream = joined;
        }
        const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(libdeflate_alloc_decompressor());
        if (!inflater)
            return {{}, causes::outOfMemory()};
        // No room to report a shorter output: libdeflate fails unless the rows come out exactly.
        size_t consumed = 0;
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            inflater.get(), stream.data(), stream.size(), rows.get(), total, &consumed, nullptr);
        // Bytes left over after the end of the zlib stream count as damage too.
        if (result != LIBDEFLATE_SUCCESS || consumed != stream.size())
            return {{}, causes::damaged()};
    }

    QImage image(
        int(layout.width), int(layout.height), layout.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    const RowConverter converter(layout);
    // The filters reach back whole bytes to the pixel on the left: 3 * 16 / 8 = 6 for 16-bit RGB,
    // while 1-bit grey gives 0 and is raised to 1.
    const int bpp = std::max(1, layout.channels() * layout.bitDepth / 8);
    // The first row has none above it, and the filters take that missing row as zeros.
    const std::vector<uchar> zeros(rowBytes, 0);
    const uchar *prior = zeros.data();
    // Each row is unfiltered against the one before and converted while both are in the cache.
    for (quint32 y = 0; y < layout.height; ++y) {
        uchar *line = rows.get() + quint64(y) * stride;
        // The filter byte comes from the file, and an unknown filter type ends the decoding here.
        if (!unfilterRow(line[0], line + 1, prior, rowBytes, bpp))
            return {{}, causes::damaged()};
        converter.convert(line + 1, reinterpret_cast<quint32 *>(image.scanLine(int(y))));
        // Points at the restored bytes, past the filter byte, which is why the rows are unfiltered
        // in place and kept.
        prior = line + 1;
    }
    return {toStoredForm(std::move(image)), {}};
}

} // namespace picunite::imagefiles::png
