#include "core/causes.h"
#include "core/pixelform.h"
#include "png/pngfast.h"
#include "png/pngfile.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace picunite::imagefiles {

namespace png {

int Layout::channels() const
{
    switch (colourType) {
    case Rgb:
        return 3;
    case GreyAlpha:
        return 2;
    case Rgba:
        return 4;
    default:
        return 1;
    }
}

quint64 Layout::rowBytes() const
{
    return (quint64(width) * quint64(channels()) * quint64(bitDepth) + 7) / 8;
}

quint64 Layout::filteredSize() const
{
    return (rowBytes() + 1) * quint64(height);
}

quint64 Layout::inflatedSize() const
{
    if (!interlaced)
        return filteredSize();
    quint64 total = 0;
    for (const Pass &pass : Adam7) {
        const quint64 columns = pass.columns(width);
        const quint64 rows = pass.rows(height);
        if (columns && rows)
            total += rows * (1 + (columns * quint64(channels()) * quint64(bitDepth) + 7) / 8);
    }
    return total;
}

bool Layout::rowsFitInPicture() const
{
    return !interlaced && filteredSize() <= quint64(width) * height * 4 + (quint64(1) << 20);
}

namespace {

constexpr quint32 chunkName(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
        | quint32(uchar(name[3]));
}

constexpr quint32 IHDR = chunkName("IHDR");
constexpr quint32 PLTE = chunkName("PLTE");
constexpr quint32 IDAT = chunkName("IDAT");
constexpr quint32 IEND = chunkName("IEND");
constexpr quint32 tRNS = chunkName("tRNS");

bool isLetter(uchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool validDepth(int colourType, int depth)
{
    switch (colourType) {
    case Grey:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case Indexed:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case Rgb:
    case GreyAlpha:
    case Rgba:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

Cause readHeader(Bytes data, Layout &layout, const SizeLimits &limits)
{
    if (data.size() != 13)
        return causes::badHeader();
    const uchar *p = data.data();
    layout.width = be32(p);
    layout.height = be32(p + 4);
    layout.bitDepth = p[8];
    layout.colourType = p[9];
    if (layout.width == 0 || layout.height == 0 || layout.width > 0x7FFFFFFFu || layout.height > 0x7FFFFFFFu)
        return causes::badHeader();
    if (!validDepth(layout.colourType, layout.bitDepth) || p[10] != 0 || p[12] > 1)
        return causes::badHeader();
    if (p[11] != 0) // 64 is the MNG filter method, which a PNG may not use
        return causes::unsupportedVariant();
    layout.interlaced = p[12] == 1;
    return sizeRefusal(layout.width, layout.height, limits);
}

// What libpng's handlers do with a PLTE and a tRNS before the first IDAT, in the same order, so
// that the fast path honours exactly the transparency libpng does.
struct AncillaryState
{
    bool havePalette = false; // set by any PLTE, even an ignored one
    bool transparencyRead = false; // a later tRNS is a duplicate, even once cancelled
    quint32 paletteEntries = 0;
};

Cause readPalette(Bytes data, Layout &layout, AncillaryState &state)
{
    if (state.havePalette)
        return causes::damaged(); // two PLTEs
    state.havePalette = true;
    if ((layout.colourType & 2) == 0)
        return {}; // a grey picture has no use for a palette
    if (data.size() > 3 * 256 || data.size() % 3 != 0)
        return layout.colourType == Indexed ? causes::damaged() : Cause();
    quint32 entries = quint32(data.size() / 3);
    if (entries == 0)
        return causes::damaged();
    if (layout.colourType == Indexed)
        entries = std::min(entries, 1u << layout.bitDepth);
    state.paletteEntries = entries;
    layout.palette = data.first(entries * 3);
    layout.transparency = {}; // a tRNS must follow the PLTE
    return {};
}

void readTransparency(Bytes data, Layout &layout, AncillaryState &state)
{
    if (state.transparencyRead)
        return;
    switch (layout.colourType) {
    case Grey:
        if (data.size() != 2)
            return;
        break;
    case Rgb:
        if (data.size() != 6)
            return;
        break;
    case Indexed:
        if (!state.havePalette || data.empty() || data.size() > state.paletteEntries)
            return;
        break;
    default:
        return; // the picture has an alpha channel of its own
    }
    layout.transparency = data;
    state.transparencyRead = true;
}

} // namespace

Cause walkChunks(Bytes file, Layout &layout, const SizeLimits &limits)
{
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8)
        return causes::truncated();
    if (std::memcmp(file.data(), signature, 8) != 0)
        return causes::unrecognised();
    layout = {};
    AncillaryState state;
    bool haveHeader = false;
    enum { Before, Inside, After } imageData = Before;
    quint64 offset = 8;
    for (;;) {
        if (!has(file, offset, 8))
            return causes::truncated();
        const uchar *head = file.data() + offset;
        const quint32 length = be32(head);
        const quint32 name = be32(head + 4);
        if (length > 0x7FFFFFFFu)
            return causes::damaged();
        if (!has(file, offset + 8, quint64(length) + 4))
            return causes::truncated();
        if (!isLetter(head[4]) || !isLetter(head[5]) || !isLetter(head[6]) || !isLetter(head[7]))
            return causes::damaged();
        const Bytes data = file.subspan(offset + 8, length);
        if (libdeflate_crc32(libdeflate_crc32(0, head + 4, 4), data.data(), data.size()) != be32(data.data() + length))
            return causes::damaged();
        offset += 12 + quint64(length);

        if (!haveHeader) {
            if (name != IHDR)
                return causes::badHeader();
            haveHeader = true;
            if (Cause refused = readHeader(data, layout, limits); !refused.isEmpty())
                return refused;
            continue;
        }
        if (name == IDAT) {
            if (imageData == After)
                return causes::damaged(); // IDATs must follow one another
            if (imageData == Before && layout.colourType == Indexed && !state.havePalette)
                return causes::damaged();
            imageData = Inside;
            layout.imageData.push_back(data);
            layout.imageDataSize += length;
            continue;
        }
        if (imageData == Inside)
            imageData = After;
        if (name == IEND) {
            if (imageData == Before)
                return causes::damaged();
            // Deflate makes at most 1032 bytes of a byte (a 258-byte match in two bits): image data
            // that cannot fill the rows is refused before anything is allocated for them.
            if (layout.inflatedSize() > 1032 * layout.imageDataSize + 258)
                return causes::truncated();
            return {};
        }
        if (name == IHDR)
            return causes::damaged();
        if ((name & 0x20000000u) == 0 && name != PLTE)
            return causes::unsupportedVariant(); // a critical chunk we do not know
        if (imageData != Before)
            continue; // libpng reads nothing but IDAT and IEND after the image data
        if (name == PLTE) {
            if (Cause refused = readPalette(data, layout, state); !refused.isEmpty())
                return refused;
        } else if (name == tRNS) {
            readTransparency(data, layout, state);
        }
    }
}

bool fastPathCovers(const Layout &layout, quint64 budget)
{
    return layout.rowsFitInPicture() || layout.inflatedSize() <= budget;
}

namespace {

// libpng stops inflating once it has the last row: it checks neither the Adler-32 nor what follows
// when the stream's last bytes come after that. The fast path holds the stream to exactly the rows,
// whole and alone, so this holds libpng's input to the same, inflating into a small scratch buffer.
bool streamIsExact(const Layout &layout)
{
    z_stream stream{};
    // 15 bits whatever the header says, as libdeflate and libpng (told so) inflate it.
    if (inflateInit2(&stream, 15) != Z_OK)
        return false;
    uchar scratch[64 * 1024];
    const quint64 expected = layout.inflatedSize();
    quint64 produced = 0;
    int status = Z_OK;
    for (std::size_t chunk = 0; chunk < layout.imageData.size() && status == Z_OK; ++chunk) {
        const Bytes data = layout.imageData[chunk];
        stream.next_in = const_cast<uchar *>(data.data());
        stream.avail_in = uInt(data.size());
        while (status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0)) {
            stream.next_out = scratch;
            stream.avail_out = sizeof scratch;
            status = inflate(&stream, Z_NO_FLUSH);
            produced += sizeof scratch - stream.avail_out;
            if (produced > expected)
                status = Z_DATA_ERROR;
            if (status == Z_BUF_ERROR && stream.avail_in == 0)
                status = Z_OK; // wants the next chunk
        }
        // Anything after the end of the stream, in this chunk or a later one, is data left over.
        if (status == Z_STREAM_END && stream.avail_in > 0)
            status = Z_DATA_ERROR;
        if (status == Z_STREAM_END)
            for (std::size_t later = chunk + 1; later < layout.imageData.size(); ++later)
                if (!layout.imageData[later].empty())
                    status = Z_DATA_ERROR;
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END && produced == expected;
}

} // namespace

namespace {

struct LibpngRun
{
    Bytes file;
    quint64 position = 0;
    bool readingRows = false;
    bool truncated = false;
};

void readFromMemory(png_structp png, png_bytep into, size_t count)
{
    auto *run = static_cast<LibpngRun *>(png_get_io_ptr(png));
    if (!has(run->file, run->position, count)) {
        run->truncated = true;
        png_error(png, "truncated");
    }
    std::memcpy(into, run->file.data() + run->position, count);
    run->position += count;
}

[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Before the rows, libpng warns about ancillary chunks it then ignores, as we do. While reading
// the rows it warns only about the stream (data left over, a bad Adler-32 at the end), which
// refuses the file, as on the fast path.
void onWarning(png_structp png, png_const_charp)
{
    if (static_cast<LibpngRun *>(png_get_error_ptr(png))->readingRows)
        png_error(png, "image data does not match the picture");
}

// Between setjmp and the calls that may longjmp back to it, nothing with a destructor lives in
// this frame, so the jump skips none.
bool runLibpng(png_structp png, png_infop info, LibpngRun &run, png_bytepp rows, bool &hasAlpha)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, &run, readFromMemory);
    // The walk has bounded the size and every chunk; libpng's own ceilings (a million pixels a
    // side, 8 MB a chunk) would only refuse what the caller's limits allow.
    png_set_user_limits(png, 0x7FFFFFFFu, 0x7FFFFFFFu);
    png_set_chunk_malloc_max(png, 0);
    // Every ancillary chunk but tRNS is skipped unread: nothing of theirs is used, and none of
    // them is then decompressed.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_benign_errors(png, 1);
    // The full 32 KiB window whatever the zlib header claims, as libdeflate decodes it.
    png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    hasAlpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
    if (png_get_rowbytes(png, info) != size_t(png_get_image_width(png, info)) * 4)
        png_error(png, "unexpected row layout");
    run.readingRows = true;
    png_read_image(png, rows);
    run.readingRows = false;
    return true;
}

} // namespace

ReadResult decodeWithLibpng(Bytes file, const Layout &layout)
{
    if (!streamIsExact(layout))
        return {{}, causes::damaged()};
    QImage image(int(layout.width), int(layout.height), QImage::Format_ARGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    std::vector<png_bytep> rows(layout.height);
    for (quint32 y = 0; y < layout.height; ++y)
        rows[y] = image.scanLine(int(y));

    LibpngRun run{file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, onError, onWarning);
    if (!png)
        return {{}, causes::outOfMemory()};
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return {{}, causes::outOfMemory()};
    }
    bool hasAlpha = true;
    const bool decoded = runLibpng(png, info, run, rows.data(), hasAlpha);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!decoded)
        return {{}, run.truncated ? causes::truncated() : causes::damaged()};

    if (!hasAlpha)
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return {toStoredForm(std::move(image)), {}};
}

} // namespace png

ReadResult readPng(Bytes file, const ReadOptions &options)
{
    png::Layout layout;
    if (const Cause refused = png::walkChunks(file, layout, options.limits); !refused.isEmpty())
        return {{}, refused};
    return png::fastPathCovers(layout, png::FastPathBudget) ? png::decodeFast(layout)
                                                            : png::decodeWithLibpng(file, layout);
}

} // namespace picunite::imagefiles
