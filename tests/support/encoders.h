#pragma once

// Fixture writers that the tests and the fuzz targets' seed makers share: files made by the
// formats' own encoders, for the kinds Qt does not write.

#include <QByteArray>
#include <QImage>

#include <cstdio> // jpeglib.h needs FILE
#include <functional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <vector>

namespace picunite::test {

// libjpeg's own encoder at its defaults (quality 75). `pixels` holds `components` bytes a pixel
// in `in` order; `tune` sets what the file needs after the defaults.
QByteArray libjpegEncoded(const uchar *pixels, int width, int height, int components, J_COLOR_SPACE in,
    const std::function<void(jpeg_compress_struct &)> &tune);

// A PNG as libpng's encoder is to write it, every colour type, depth and interlace.
struct LibpngFixture
{
    int width = 0;
    int height = 0;
    int depth = 8;
    int colourType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<png_color> palette; // PLTE, when not empty
    std::vector<png_byte> paletteAlpha; // tRNS of a palette
    std::vector<quint32> key; // tRNS of a grey (one sample) or RGB (three) picture, as stored
    int filters = PNG_ALL_FILTERS;
    std::size_t idatSize = 8192; // libpng's compression buffer: the size of each IDAT
    int compressionLevel = -1; // -1: libpng's default
    std::vector<QByteArray> rows; // top first, packed as PNG stores them
    // Sets more of the header's chunks (iCCP, eXIf, texts) before it is written.
    std::function<void(png_structp, png_infop)> moreChunks;
};

// The file, or empty when libpng refused it. Benign errors (indexes past the palette) are
// written on purpose.
QByteArray libpngEncoded(const LibpngFixture &fixture);

// giflib's encoder writing into `into`; null with `error` set when it cannot start. Closed by
// EGifCloseFile as giflib's own.
GifFileType *gifWriterInto(QByteArray &into, int *error);

} // namespace picunite::test
