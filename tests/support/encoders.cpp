#include "encoders.h"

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
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = in;
    jpeg_set_defaults(&info);
    tune(info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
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

int appendTo(GifFileType *gif, const GifByteType *bytes, int length)
{
    static_cast<QByteArray *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), length);
    return length;
}

} // namespace

GifFileType *gifWriterInto(QByteArray &into, int *error)
{
    return EGifOpen(&into, appendTo, error);
}

} // namespace picunite::test
