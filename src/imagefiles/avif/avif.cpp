#include "base/pixelform.h"
#include "imagefiles/avif/av1sequence.h"
#include "imagefiles/avif/aviffile.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"
#include "imagefiles/core/picturememory.h"
#include "imagefiles/core/quietstderr.h"
#include "imagefiles/heif/heiffile.h"
#include "imagefiles/iso/isobmff.h"

#include <avif/avif.h>

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace picunite::imagefiles {

namespace {

struct DecoderDeleter
{
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};

Cause resultCause(avifResult result)
{
    switch (result) {
    case AVIF_RESULT_TRUNCATED_DATA:
    case AVIF_RESULT_IO_ERROR: // the memory reader's answer to a read past the end
        return causes::truncated();
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_NO_AV1_ITEMS_FOUND:
        return causes::unsupportedVariant();
    case AVIF_RESULT_OUT_OF_MEMORY:
        return causes::outOfMemory();
    default:
        return causes::damaged();
    }
}

// An item whose ispe claims more than its AV1 stream codes would be scaled up to the claim by
// libavif 0.11 after decoding: refused before, for the work that would cost beyond the pixels
// coded. The primary item, its tiles and its auxiliary planes (alpha) are checked.
Cause codedSizeRefusal(const isobmff::Structure &structure, Bytes file)
{
    const isobmff::Item *primary = structure.primaryItem();
    if (!primary)
        return {};
    auto check = [&](const isobmff::Item &item) -> Cause {
        if (!item.ispe || item.type != isobmff::fourcc("av01"))
            return {};
        const auto coded = av1::maxFrameSize(isobmff::firstExtent(structure, item, file));
        if (coded && (item.ispe->first > coded->first || item.ispe->second > coded->second))
            return causes::tooMuchWork();
        return {};
    };
    if (Cause refused = check(*primary); !refused.isEmpty())
        return refused;
    for (const quint32 id : primary->parts)
        if (const auto part = structure.items.find(id); part != structure.items.end())
            if (Cause refused = check(part->second); !refused.isEmpty())
                return refused;
    for (const auto &[id, item] : structure.items)
        if (item.auxOf == structure.primary)
            if (Cause refused = check(item); !refused.isEmpty())
                return refused;
    return {};
}

// The clean aperture's rectangle by libavif's own rule (avifCropRectConvertCleanApertureBox): the
// box's leftmost column and topmost row, offset + (size - 1) / 2 - (aperture - 1) / 2, and its
// sides must be whole numbers and the rectangle inside the picture. libheif 1.15 instead rounds a
// half-pixel edge (the left towards zero, the top to nearest), so that a file and its twin turned
// a quarter came out a pixel apart; libavif, like browsers, leaves such an aperture unapplied.
// The check on even edges of a subsampled picture is left out (4:4:4 is asked for): it is
// libavif's for cropping chroma planes, and the picture is cropped here after conversion to RGB.
std::optional<QRect> cleanAperture(const avifCleanApertureBox &clap, quint32 width, quint32 height)
{
    avifCropRect rect{};
    avifDiagnostics diagnostics{};
    if (!avifCropRectConvertCleanApertureBox(&rect, &clap, width, height, AVIF_PIXEL_FORMAT_YUV444, &diagnostics))
        return std::nullopt;
    return QRect(int(rect.x), int(rect.y), int(rect.width), int(rect.height));
}

// The container's geometry, in the order MIAF fixes: clean aperture, then rotation, then mirror.
// The aperture is in the coded picture's coordinates, so cropping first is cropping the turned
// rectangle after the turns.
QImage applyTransforms(QImage image, const avifImage &avif)
{
    if (avif.transformFlags & AVIF_TRANSFORM_CLAP)
        if (const auto rect = cleanAperture(avif.clap, avif.width, avif.height); rect && rect != image.rect())
            image = image.copy(*rect);
    // irot turns counter-clockwise by angle x 90 degrees; imir then exchanges top and bottom (mode
    // 0) or left and right (mode 1). As Exif orientations, by angle and then mirror (none, 0, 1):
    static constexpr int asExif[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
    const int angle = (avif.transformFlags & AVIF_TRANSFORM_IROT) ? avif.irot.angle & 3 : 0;
    const int mirror = (avif.transformFlags & AVIF_TRANSFORM_IMIR) ? 1 + (avif.imir.mode & 1) : 0;
    return orientImage(std::move(image), asExif[angle][mirror]);
}

// YUV to 8-bit BGRA by libavif's own routines, never libyuv's (nearest-neighbour chroma and
// 6-bit fixed-point matrices): bilinear chroma upsampling, and 10- and 12-bit samples narrowed by
// rounding over the full range, round(v * 255 / (2^n - 1)). A file that declares premultiplied
// alpha is unpremultiplied on the way (rgb.alphaPremultiplied false).
ReadResult toPicture(const avifImage &decoded)
{
    const bool alpha = decoded.alphaPlane != nullptr;
    QImage image
        = newPicture(int(decoded.width), int(decoded.height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &decoded);
    // QImage's 32-bit formats are B, G, R, A in memory on a little-endian machine.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "BGRA is QImage's ARGB32 only on little-endian machines");
    rgb.format = AVIF_RGB_FORMAT_BGRA;
    rgb.depth = 8;
    rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_BEST_QUALITY;
    rgb.avoidLibYUV = AVIF_TRUE;
    rgb.alphaPremultiplied = AVIF_FALSE;
    rgb.pixels = image.bits();
    rgb.rowBytes = quint32(image.bytesPerLine());
    const avifResult result = avifImageYUVToRGB(&decoded, &rgb);
    if (result != AVIF_RESULT_OK)
        return {{}, result == AVIF_RESULT_OUT_OF_MEMORY ? causes::outOfMemory() : causes::damaged()};
    return {std::move(image), {}};
}

// A copy of the file with every set of ipma boxes of one version and flags merged into one, and
// the bytes this frees given to a free box at the end of ipco (libavif takes nothing but ipco and
// ipma inside iprp), so that nothing else in the file moves; empty when the file has no such set.
// HEIF allows the associations to be split so; libavif 0.11 refuses it.
QByteArray withAssociationsMerged(Bytes file)
{
    using isobmff::fourcc;
    isobmff::Reader top(file);
    while (const auto meta = top.box()) {
        if (meta->type != fourcc("meta"))
            continue;
        isobmff::Reader children(meta->body.subspan(std::min<std::size_t>(4, meta->body.size())));
        while (const auto iprp = children.box()) {
            if (iprp->type != fourcc("iprp"))
                continue;
            Bytes ipco;
            std::map<quint32, std::pair<quint64, QByteArray>> merged; // version and flags: count, entries
            std::size_t ipmaBoxes = 0;
            isobmff::Reader parts(iprp->body);
            const uchar *start = iprp->body.data();
            while (const auto part = parts.box()) {
                const uchar *end = part->body.data() + part->body.size();
                // Plain 8-byte headers only: the sizes are rewritten below.
                if (part->body.data() - start != 8)
                    return {};
                if (part->type == fourcc("ipco") && ipco.empty() && ipmaBoxes == 0) {
                    ipco = Bytes(start, end);
                } else if (part->type == fourcc("ipma") && part->body.size() >= 8) {
                    ++ipmaBoxes;
                    auto &[count, entries] = merged[be32(part->body.data())];
                    count += be32(part->body.data() + 4);
                    entries.append(
                        reinterpret_cast<const char *>(part->body.data() + 8), qsizetype(part->body.size() - 8));
                } else {
                    return {};
                }
                start = end;
            }
            if (ipco.empty() || ipmaBoxes == merged.size() || start != iprp->body.data() + iprp->body.size())
                return {};
            QByteArray associations;
            for (const auto &[versionAndFlags, association] : merged) {
                if (association.first > std::numeric_limits<quint32>::max())
                    return {};
                // size, type, version and flags, entry count, then the entries
                QByteArray ipma(16, '\0');
                qToBigEndian<quint32>(quint32(16 + association.second.size()), ipma.data());
                std::memcpy(ipma.data() + 4, "ipma", 4);
                qToBigEndian<quint32>(versionAndFlags, ipma.data() + 8);
                qToBigEndian<quint32>(quint32(association.first), ipma.data() + 12);
                associations += ipma + association.second;
            }
            const qsizetype spare = qsizetype(iprp->body.size()) - qsizetype(ipco.size()) - associations.size();
            if (spare < 8)
                return {};
            QByteArray body(reinterpret_cast<const char *>(ipco.data()), qsizetype(ipco.size()));
            qToBigEndian<quint32>(quint32(ipco.size() + std::size_t(spare)), body.data());
            QByteArray free(spare, '\0');
            qToBigEndian<quint32>(quint32(spare), free.data());
            std::memcpy(free.data() + 4, "free", 4);
            body += free + associations;
            QByteArray repaired(reinterpret_cast<const char *>(file.data()), qsizetype(file.size()));
            std::memcpy(
                repaired.data() + (iprp->body.data() - file.data()), body.constData(), std::size_t(body.size()));
            return repaired;
        }
        return {};
    }
    return {};
}

// Both readers have refused the file: damaged only when both say so; a kind either does not read
// is one we do not read; a file either finds cut short was cut short.
Cause combinedCause(const Cause &ours, const Cause &libheif)
{
    if (ours == causes::damaged())
        return libheif;
    if (libheif == causes::damaged())
        return ours;
    if (ours == causes::truncated() || libheif == causes::truncated())
        return causes::truncated();
    return libheif == causes::unsupportedVariant() ? libheif : ours;
}

using Decoder = std::unique_ptr<avifDecoder, DecoderDeleter>;

// A decoder of the file from the given source, its container parsed.
avifResult parsed(Decoder &decoder, Bytes file, const ReadOptions &options, avifDecoderSource source)
{
    decoder.reset(avifDecoderCreate());
    if (!decoder)
        return AVIF_RESULT_OUT_OF_MEMORY;
    decoder->maxThreads = std::max(1, options.threads);
    decoder->ignoreXMP = AVIF_TRUE;
    // The container's size is checked against our limits below, with the usual text; the area limit
    // bounds what the AV1 stream itself may claim (dav1d refuses a larger frame before allocating it).
    decoder->imageDimensionLimit = 0;
    decoder->imageSizeLimit
        = quint32(std::clamp<qint64>(options.limits.maxArea, 1, std::numeric_limits<quint32>::max()));
    // Nothing strict: files without the pixel-information property (early encoders) are read, and a
    // clean aperture libavif finds invalid is not applied.
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->requestedSource = source;
    const avifResult result = avifDecoderSetIOMemory(decoder.get(), file.data(), file.size());
    return result == AVIF_RESULT_OK ? avifDecoderParse(decoder.get()) : result;
}

// The item that pitm names, where there is one, even in a file that also holds a track (whose
// frames may be a thumbnail or a preview); a sequence alone gives its first frame. Some sequences
// carry their first frame's colours as an item without its alpha, which only the track has: an
// item without alpha gives way to a sequence of its size whose first frame has alpha.
avifResult parsedSource(Decoder &decoder, Bytes file, const ReadOptions &options, const isobmff::Structure &structure)
{
    if (!structure.readable)
        return parsed(decoder, file, options, AVIF_DECODER_SOURCE_AUTO);
    const avifResult result = parsed(decoder, file, options, AVIF_DECODER_SOURCE_PRIMARY_ITEM);
    if (result != AVIF_RESULT_OK || decoder->alphaPresent || !structure.hasTracks)
        return result;
    Decoder sequence;
    if (parsed(sequence, file, options, AVIF_DECODER_SOURCE_TRACKS) == AVIF_RESULT_OK && sequence->alphaPresent
        && sequence->image->width == decoder->image->width && sequence->image->height == decoder->image->height)
        decoder = std::move(sequence);
    return AVIF_RESULT_OK;
}

ReadResult readWithLibavif(Bytes file, const ReadOptions &options, const isobmff::Structure &structure)
{
    auto failure
        = [file](avifResult result) { return isobmff::cutShort(file) ? causes::truncated() : resultCause(result); };

    Decoder decoder;
    avifResult result = parsedSource(decoder, file, options, structure);
    if (result != AVIF_RESULT_OK)
        return {{}, failure(result)};
    const avifImage &declared = *decoder->image;
    if (const Cause refused = sizeRefusal(declared.width, declared.height, options.limits); !refused.isEmpty())
        return {{}, refused};

    // The primary image, or the first frame of a sequence.
    {
        const QuietStderr quiet;
        result = avifDecoderNextImage(decoder.get());
    }
    if (result != AVIF_RESULT_OK)
        return {{}, failure(result)};
    const avifImage &decoded = *decoder->image;
    if (const Cause refused = sizeRefusal(decoded.width, decoded.height, options.limits); !refused.isEmpty())
        return {{}, refused};

    ReadResult picture = toPicture(decoded);
    if (!picture)
        return picture;
    QImage image = std::move(picture.image);
    const bool alpha = image.format() == QImage::Format_ARGB32;
    if (decoded.transformFlags & (AVIF_TRANSFORM_CLAP | AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR))
        image = applyTransforms(std::move(image), decoded);
    // Exif's orientation describes the same turn as irot/imir where a file has both (phones write
    // both); it is taken only from files that carry no turn of their own.
    if (!(decoded.transformFlags & (AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR)) && decoded.exif.size > 0)
        image = orientImage(std::move(image), exifOrientation(exifItemTiff({decoded.exif.data, decoded.exif.size})));
    if (image.isNull())
        return {{}, causes::outOfMemory()};
    if (alpha)
        image = toStoredForm(std::move(image));
    return {std::move(image), {}};
}

} // namespace

ReadResult readAvif(Bytes file, const ReadOptions &options)
{
    // The container read by us first: libavif refuses a size over its limits while parsing, in
    // words we could not tell from damage, and scales an item up to what its ispe claims.
    const isobmff::Structure structure = isobmff::readStructure(file);
    if (structure.primaryItem()) {
        if (const Cause refused = isobmff::checkPrimary(structure, file, options.limits); !refused.isEmpty())
            return {{}, refused};
        if (const Cause refused = codedSizeRefusal(structure, file); !refused.isEmpty())
            return {{}, refused};
    }
    if (const Cause refused = isobmff::checkBacked(structure, file); !refused.isEmpty())
        return {{}, refused};

    ReadResult viaLibavif = readWithLibavif(file, options, structure);
    if (viaLibavif || viaLibavif.cause == causes::truncated() || viaLibavif.cause == causes::outOfMemory()
        || !structure.meta)
        return viaLibavif;
    // libavif 0.11 refuses some valid files that libheif reads: a second ipma box of the same
    // version and flags is merged into the first for libavif; others are read by libheif, whose
    // RGB conversion then stands in for libavif's.
    if (const QByteArray repaired = withAssociationsMerged(file); !repaired.isEmpty()) {
        const Bytes bytes(reinterpret_cast<const uchar *>(repaired.constData()), std::size_t(repaired.size()));
        if (ReadResult merged = readWithLibavif(bytes, options, structure))
            return merged;
    }
    ReadResult viaLibheif;
    {
        const QuietStderr quiet; // libheif decodes AV1 through dav1d too
        viaLibheif = readHeif(file, options);
    }
    if (viaLibheif)
        return viaLibheif;
    return {{}, combinedCause(viaLibavif.cause, viaLibheif.cause)};
}

} // namespace picunite::imagefiles
