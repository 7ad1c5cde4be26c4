#pragma once

// Fixture writers that the tests and the fuzz targets' seed makers share: files made by the
// formats' own encoders, for the kinds Qt does not write.

#include <QByteArray>
#include <QImage>

#include <cstdio> // jpeglib.h needs FILE
#include <functional>

#include <gif_lib.h>
#include <jpeglib.h>

namespace picunite::test {

// libjpeg's own encoder at its defaults (quality 75). `pixels` holds `components` bytes a pixel
// in `in` order; `tune` sets what the file needs after the defaults.
QByteArray libjpegEncoded(const uchar *pixels, int width, int height, int components, J_COLOR_SPACE in,
    const std::function<void(jpeg_compress_struct &)> &tune);

// giflib's encoder writing into `into`; null with `error` set when it cannot start. Closed by
// EGifCloseFile as giflib's own.
GifFileType *gifWriterInto(QByteArray &into, int *error);

} // namespace picunite::test
