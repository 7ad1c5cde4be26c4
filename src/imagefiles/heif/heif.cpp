#include "base/pixelform.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/heif/heiffile.h"
#include "imagefiles/iso/isobmff.h"

#include <libheif/heif.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace picunite::imagefiles {

namespace {

using namespace isobmff;

// ---- Decoding with libheif ----

struct ContextDeleter
{
    void operator()(heif_context *context) const { heif_context_free(context); }
};
struct HandleDeleter
{
    void operator()(heif_image_handle *handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter
{
    void operator()(heif_image *image) const { heif_image_release(image); }
};
struct OptionsDeleter
{
    void operator()(heif_decoding_options *options) const { heif_decoding_options_free(options); }
};

Cause errorCause(const heif_error &error)
{
    switch (error.code) {
    case heif_error_Ok:
        return {};
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
        return causes::unsupportedVariant();
    case heif_error_Memory_allocation_error:
        return causes::outOfMemory();
    case heif_error_Invalid_input:
        if (error.subcode == heif_suberror_End_of_data)
            return causes::truncated();
        if (error.subcode == heif_suberror_Unsupported_image_type)
            return causes::unsupportedVariant();
        return causes::damaged();
    default:
        if (error.subcode == heif_suberror_Unsupported_codec || error.subcode == heif_suberror_Unsupported_bit_depth
            || error.subcode == heif_suberror_Unsupported_color_conversion)
            return causes::unsupportedVariant();
        return causes::damaged();
    }
}

int exifOrientationOf(const heif_image_handle *handle)
{
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1)
        return 1;
    const size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size == 0 || size > (64u << 20))
        return 1;
    std::vector<uchar> exif(size);
    if (heif_image_handle_get_metadata(handle, id, exif.data()).code != heif_error_Ok)
        return 1;
    return exifOrientation(exifItemTiff(exif));
}

// libheif's interleaved RGB(A) rows into QImage's B, G, R, A words, straight alpha, 8 bits.
// `wide` rows hold 16-bit little-endian samples of `bits` bits. False when libheif handed back no
// plane of the size asked for.
bool copyPixels(const heif_image *decoded, QImage &image, bool alpha, bool premultiplied, bool wide, int bits)
{
    int stride = 0;
    const uchar *plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = image.width();
    const int channels = alpha ? 4 : 3;
    if (!plane || stride < width * channels * (wide ? 2 : 1))
        return false;
    const quint32 maximum = (1u << bits) - 1;
    auto narrow = [&](quint32 v) { return (std::min(v, maximum) * 255 + maximum / 2) / maximum; };
    for (int y = 0; y < image.height(); ++y) {
        const uchar *in = plane + qsizetype(y) * stride;
        auto *out = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            quint32 c[4] = {0, 0, 0, 255};
            if (!wide) {
                for (int k = 0; k < channels; ++k)
                    c[k] = in[channels * x + k];
            } else {
                for (int k = 0; k < channels; ++k)
                    c[k] = narrow(quint32(in[2 * (channels * x + k)]) | quint32(in[2 * (channels * x + k) + 1]) << 8);
            }
            if (premultiplied && c[3] != 255)
                for (int k = 0; k < 3; ++k)
                    c[k] = c[3] ? std::min<quint32>(255, (c[k] * 255 + c[3] / 2) / c[3]) : 0;
            out[x] = c[3] << 24 | c[0] << 16 | c[1] << 8 | c[2];
        }
    }
    return true;
}

// libheif's RGB, narrowed to QImage's 8-bit words.
ReadResult convertWithLibheif(const heif_image_handle *handle, const heif_decoding_options *decoding, int width,
    int height, const std::function<Cause(const heif_error &)> &failure)
{
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle);
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    if (bits < 1 || bits > 16)
        return {{}, causes::unsupportedVariant()};
    const bool wide = bits > 8;
    const heif_chroma chroma = alpha ? (wide ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA)
                                     : (wide ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB);
    heif_image *rawImage = nullptr;
    const heif_error error = heif_decode_image(handle, &rawImage, heif_colorspace_RGB, chroma, decoding);
    const std::unique_ptr<heif_image, ImageDeleter> decoded(rawImage);
    if (error.code != heif_error_Ok)
        return {{}, failure(error)};
    if (heif_image_get_width(decoded.get(), heif_channel_interleaved) != width
        || heif_image_get_height(decoded.get(), heif_channel_interleaved) != height)
        return {{}, causes::damaged()};
    const int storedBits = wide ? heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) : 8;
    if (storedBits < 1 || storedBits > 16)
        return {{}, causes::unsupportedVariant()};

    QImage image = newPicture(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (!copyPixels(decoded.get(), image, alpha, premultiplied, wide, storedBits))
        return {{}, causes::damaged()};
    return {std::move(image), {}};
}

} // namespace

ReadResult readHeif(Bytes file, const ReadOptions &options)
{
    const Structure structure = readStructure(file);
    bool turns = false;
    if (const Item *primary = structure.primaryItem()) {
        if (const Cause refused = checkPrimary(structure, file, options.limits); !refused.isEmpty())
            return {{}, refused};
        turns = primary->turns;
    }
    if (const Cause refused = checkBacked(structure, file); !refused.isEmpty())
        return {{}, refused};
    // libheif names a cut file by what it then misses; the boxes say it was cut.
    // An image sequence alone (brands msf1, hevc) has no items: libheif 1.15 reads none of it.
    const std::function<Cause(const heif_error &)> failure = [file, &structure](const heif_error &error) {
        return cutShort(file) ? causes::truncated() : structure.meta ? errorCause(error) : causes::unsupportedVariant();
    };

    const std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (!context)
        return {{}, causes::outOfMemory()};
    // Backs up the checks above for every item libheif reads (tiles included).
    heif_context_set_maximum_image_size_limit(
        context.get(), int(std::min<qint64>(options.limits.maxSide + 1, std::numeric_limits<int>::max())));
    // 0 decodes a grid's tiles on the calling thread; n > 0 starts n threads for them.
    heif_context_set_max_decoding_threads(context.get(), options.threads > 1 ? options.threads : 0);
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr);
    if (error.code != heif_error_Ok)
        return {{}, failure(error)};

    heif_image_handle *rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    const std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    if (error.code != heif_error_Ok)
        return {{}, failure(error)};
    // The size after libheif's crop and turn, before any pixel is decoded.
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (const Cause refused = sizeRefusal(width, height, options.limits); !refused.isEmpty())
        return {{}, refused};

    // libheif applies the clean aperture, irot and imir itself (ignore_transformations stays 0):
    // they must not be applied again here.
    const std::unique_ptr<heif_decoding_options, OptionsDeleter> decoding(heif_decoding_options_alloc());
    ReadResult converted = convertWithLibheif(handle.get(), decoding.get(), width, height, failure);
    if (!converted)
        return converted;
    QImage image = std::move(converted.image);
    const bool alpha = image.format() == QImage::Format_ARGB32;

    // Exif's orientation describes the same turn as irot/imir where a file has both (phones write
    // both); it is taken only from files that carry no turn of their own.
    if (!turns)
        image = orientImage(std::move(image), exifOrientationOf(handle.get()));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (alpha)
        image = toStoredForm(std::move(image));
    return {std::move(image), {}};
}

} // namespace picunite::imagefiles
