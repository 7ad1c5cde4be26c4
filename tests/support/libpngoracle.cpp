#include "libpngoracle.h"

#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/picturememory.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace picunite::imagefiles::png {

namespace {

struct LibpngRun
{
    Bytes file;
    quint64 position = 0;
    bool readingRows = false;
    bool truncated = false;
    bool notEnoughData = false; // the failure libpng gives when the IDATs end before it is done
    quint64 rowsDecoded = 0; // rows of every pass that libpng has inflated and unfiltered
};

void countRow(png_structp png, png_row_infop, png_bytep)
{
    ++static_cast<LibpngRun *>(png_get_io_ptr(png))->rowsDecoded;
}

// The rows of every pass that holds pixels: what libpng decodes before it looks past them.
quint64 passRows(const Layout &layout)
{
    if (!layout.interlaced)
        return layout.height;
    quint64 rows = 0;
    for (const Pass &pass : Adam7)
        if (pass.columns(layout.width) > 0)
            rows += pass.rows(layout.height);
    return rows;
}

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

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    auto *run = static_cast<LibpngRun *>(png_get_error_ptr(png));
    run->notEnoughData = std::strcmp(message, "Not enough image data") == 0;
    png_longjmp(png, 1);
}

// libpng warns about ancillary chunks it then ignores, as the walk ignores them; the stream past
// the rows (data left over, the check) it reports as benign errors, here warnings, ignored alike.
void onWarning(png_structp, png_const_charp) { }

// Between setjmp and the calls that may longjmp back to it, nothing with a destructor lives in
// this frame, so the jump skips none.
bool runLibpng(png_structp png, png_infop info, LibpngRun &run, png_bytepp rows, quint32 height, bool &hasAlpha)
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
    // The full 32 KiB window whatever the zlib header claims, as libdeflate decodes it; the check
    // at the stream's end is not read, as on the other paths.
    png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_read_user_transform_fn(png, countRow);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    hasAlpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
    if (png_get_rowbytes(png, info) != size_t(png_get_image_width(png, info)) * 4)
        png_error(png, "unexpected row layout");
    run.readingRows = true;
    for (int pass = 0; pass < passes; ++pass)
        for (quint32 y = 0; y < height; ++y)
            png_read_row(png, rows[y], nullptr);
    run.readingRows = false;
    return true;
}

} // namespace

ReadResult decodeWithLibpng(Bytes file, const Layout &layout)
{
    // The stream is first seen to give every row. Once it has decoded the last row of the last
    // pass, libpng looks on for the stream's end and fails ("Not enough image data") when the
    // IDATs end first: that failure is about the data past the rows, which the other paths do not
    // read. (libpng also fails so, before the last row, on a stream that stops short of its end
    // and whose last bits zlib keeps until more input comes: it then refuses what the others take.)
    if (!inflateImageData(imageDataOf(file, layout), nullptr, layout.inflatedSize()))
        return {{}, causes::damaged()};
    QImage image = newPicture(int(layout.width), int(layout.height), QImage::Format_ARGB32);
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
    bool decoded = runLibpng(png, info, run, rows.data(), layout.height, hasAlpha);
    if (!decoded && run.readingRows && run.notEnoughData && !run.truncated && run.rowsDecoded == passRows(layout))
        decoded = true;
    png_destroy_read_struct(&png, &info, nullptr);
    if (!decoded)
        return {{}, run.truncated ? causes::truncated() : causes::damaged()};

    if (!hasAlpha)
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return {toStoredForm(std::move(image)), {}};
}

} // namespace picunite::imagefiles::png
