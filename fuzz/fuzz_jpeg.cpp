// libFuzzer target: arbitrary bytes read as a JPEG file through the picture-file layer (libjpeg with
// our error manager, scan budget and size floor; EXIF orientation; CMYK conversion), differential
// against libjpeg's own plain decode of every picture we give: the same pixels, turned pixel by
// pixel as the orientations are defined where the file says so (ours places rows as they come).

#include "imagefiles/core/exif.h"
#include "imagefiles/imagefile.h"
#include "metadata_check.h"
#include "orientation_oracle.h"

#include <QCoreApplication>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

// Everything the longjmp may cross lives outside the frame that calls setjmp.
struct Plain
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    QImage image;
    int orientation = 1;
    bool cmyk = false;
};

[[noreturn]] void plainError(j_common_ptr common)
{
    std::longjmp(static_cast<Plain *>(common->client_data)->jump, 1);
}

void plainSilent(j_common_ptr) { }

using fuzzsupport::oriented;

// libjpeg's decode into BGRX with nothing of ours, warnings let through, and the orientation of
// the first EXIF APP1 segment; false when libjpeg gives up. `cmyk` tells the colour spaces we
// convert ourselves, which it leaves alone.
bool plainDecode(Plain &plain, const uint8_t *data, size_t size)
{
    plain.info.err = jpeg_std_error(&plain.errors);
    plain.errors.error_exit = plainError;
    plain.errors.output_message = plainSilent;
    plain.info.client_data = &plain;
    if (setjmp(plain.jump)) {
        jpeg_destroy_decompress(&plain.info);
        return false;
    }
    jpeg_create_decompress(&plain.info);
    jpeg_mem_src(&plain.info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&plain.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&plain.info, TRUE);
    for (jpeg_saved_marker_ptr marker = plain.info.marker_list; marker; marker = marker->next)
        if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            plain.orientation = picunite::imagefiles::exifOrientation({marker->data + 6, marker->data_length - 6});
            break;
        }
    plain.cmyk = plain.info.jpeg_color_space == JCS_CMYK || plain.info.jpeg_color_space == JCS_YCCK;
    if (plain.cmyk) {
        jpeg_destroy_decompress(&plain.info);
        return false;
    }
    plain.info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&plain.info);
    plain.image = QImage(int(plain.info.output_width), int(plain.info.output_height), QImage::Format_RGB32);
    bool whole = !plain.image.isNull();
    while (whole && plain.info.output_scanline < plain.info.output_height) {
        JSAMPROW row = plain.image.scanLine(int(plain.info.output_scanline));
        whole = jpeg_read_scanlines(&plain.info, &row, 1) == 1;
    }
    jpeg_destroy_decompress(&plain.info);
    return whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_jpeg";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // Only inputs that carry the format's signature: the other readers have targets of their own,
    // and time spent in them here is time not spent on this reader.
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return 0;

    using namespace picunite::imagefiles;
    // Limits well under the window's: a mutated header that claims a large picture the data can
    // still fill (arithmetic coding) would otherwise cost a large decode per run.
    const ReadOptions options{{4096, qint64(1024) * 1024}, 1, true};
    const ReadResult loaded = readImage({data, size}, QStringLiteral("picture.jpg"), options);
    fuzzsupport::checkMetadata(loaded.metadata, loaded.image.width(), loaded.image.height());
    if (!loaded) {
        if (loaded.cause.isEmpty())
            __builtin_trap();
        return 0;
    }
    const QImage &image = loaded.image;
    if (image.format() != QImage::Format_RGB32 || !fitsLimits(image.width(), image.height(), options.limits))
        __builtin_trap();
    Plain plain{};
    const bool decoded = plainDecode(plain, data, size);
    if (plain.cmyk)
        return 0; // converted by us alone
    if (!decoded)
        __builtin_trap(); // we gave a picture where libjpeg itself gives up
    const QImage expected = oriented(plain.image, plain.orientation);
    if (expected.size() != image.size())
        __builtin_trap();
    for (int y = 0; y < image.height(); ++y)
        if (std::memcmp(image.constScanLine(y), expected.constScanLine(y), size_t(image.width()) * 4) != 0)
            __builtin_trap();
    return 0;
}
