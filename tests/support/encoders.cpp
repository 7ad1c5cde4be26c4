/*
 * Writes JPEG, PNG and GIF fixtures into memory with the formats' own libraries. The JPEG path
 * runs libjpeg's whole sequence in one function and copies the result out. The PNG path prepares
 * row pointers and libpng's structs, then calls a helper that holds the setjmp and collects the
 * output through a write callback; a libpng error jumps back there and ends as an empty array. For
 * GIF the caller gets an open giflib writer that appends to the caller's array, which must
 * therefore outlive it.
 */
#include "encoders.h"

#include <csetjmp>
#include <cstdlib>

namespace picunite::test {

QByteArray libjpegEncoded(const uchar *pixels, int width, int height, int components, J_COLOR_SPACE in,
    const std::function<void(jpeg_compress_struct &)> &tune)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 libjpeg allocates the buffer and grows it as needed; it is
    // freed here after the copy.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = in;
    // The defaults depend on the input colour space, so that is set first. `tune` runs afterwards,
    // or the defaults would overwrite its settings.
    jpeg_set_defaults(&info);
    tune(info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows are read without padding: at width 5 and 3 components, row 2 starts at byte 30.
        JSAMPROW row = const_cast<uchar *>(pixels) + std::size_t(info.next_scanline) * width * components;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray file(reinterpret_cast<const char *>(out), qsizetype(size));
    std::free(out);
    return file;
}

namespace {

void appendPng(png_structp png, png_bytep data, size_t length)
{
    static_cast<QByteArray *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), qsizetype(length));
}

void flushNothing(png_structp) { }

[[noreturn]] void pngFailed(png_structp png, png_const_charp)
{
    // libpng requires that an error handler does not return; the jump makes the setjmp in
    // runPngWriter give 1.
    png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp) { }

// Between setjmp and the calls that may longjmp back to it, nothing with a destructor lives in
// this frame, so the jump skips none.
bool runPngWriter(png_structp png, png_infop info, const LibpngFixture &f, png_bytepp rows, QByteArray &out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, &out, appendPng, flushNothing);
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, png_uint_32(f.width), png_uint_32(f.height), f.depth, f.colourType,
        f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty())
        png_set_PLTE(png, info, f.palette.data(), int(f.palette.size()));
    if (!f.paletteAlpha.empty())
        png_set_tRNS(png, info, f.paletteAlpha.data(), int(f.paletteAlpha.size()), nullptr);
    if (!f.key.empty()) {
        png_color_16 key{};
        key.gray = png_uint_16(f.key[0]);
        if (f.key.size() == 3) {
            key.red = png_uint_16(f.key[0]);
            key.green = png_uint_16(f.key[1]);
            key.blue = png_uint_16(f.key[2]);
        }
        png_set_tRNS(png, info, nullptr, 1, &key);
    }
    png_set_filter(png, 0, f.filters);
    png_set_compression_buffer_size(png, f.idatSize);
    if (f.compressionLevel >= 0)
        png_set_compression_level(png, f.compressionLevel);
    // png_write_info writes what has been set so far, so extra chunks must be in place by then.
    if (f.moreChunks)
        f.moreChunks(png, info);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

int appendTo(GifFileType *gif, const GifByteType *bytes, int length)
{
    static_cast<QByteArray *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), length);
    return length;
}

} // namespace

QByteArray libpngEncoded(const LibpngFixture &fixture)
{
    // libpng takes pointers to writable rows, so it gets a copy that lives until the write is
    // done.
    std::vector<QByteArray> rows = fixture.rows;
    std::vector<png_bytep> pointers;
    pointers.reserve(rows.size());
    for (QByteArray &row : rows)
        pointers.push_back(reinterpret_cast<png_bytep>(row.data()));
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarned);
    png_infop info = png_create_info_struct(png);
    const bool written = runPngWriter(png, info, fixture, pointers.data(), out);
    png_destroy_write_struct(&png, &info);
    return written ? out : QByteArray();
}

GifFileType *gifWriterInto(QByteArray &into, int *error)
{
    return EGifOpen(&into, appendTo, error);
}

} // namespace picunite::test
