#include "imagefiles/jpeg/jpegheader.h"

#include "imagefiles/core/causes.h"
#include "imagefiles/core/exif.h"

#include <algorithm>
#include <cstring>

#include <jerror.h>

namespace picunite::imagefiles {

namespace {

constexpr uchar Soi = 0xD8, Sos = 0xDA, Tem = 0x01;

} // namespace

int jpegOrientation(const jpeg_decompress_struct &info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next)
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6
            && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
            return exifOrientation(Bytes(marker->data, marker->data_length).subspan(6));
    return 1;
}

quint64 jpegScanBlocks(const jpeg_decompress_struct &info, const jpeg_component_info *const *components, int count)
{
    if (count < 1)
        return 0;
    if (count == 1)
        return quint64(components[0]->width_in_blocks) * components[0]->height_in_blocks;
    const quint64 mcuColumns = (quint64(info.image_width) + info.max_h_samp_factor * DCTSIZE - 1)
        / (quint64(info.max_h_samp_factor) * DCTSIZE);
    const quint64 mcuRows = (quint64(info.image_height) + info.max_v_samp_factor * DCTSIZE - 1)
        / (quint64(info.max_v_samp_factor) * DCTSIZE);
    quint64 perMcu = 0;
    for (int i = 0; i < count; ++i)
        perMcu += quint64(components[i]->h_samp_factor) * components[i]->v_samp_factor;
    return mcuColumns * mcuRows * perMcu;
}

quint64 jpegLeastScanBits(const jpeg_decompress_struct &info)
{
    if (info.arith_code || info.comps_in_scan < 1)
        return 0;
    if (info.progressive_mode && info.Ss != 0)
        return 0; // an AC scan first: libjpeg warns and goes on; end-of-block runs leave no floor
    return jpegScanBlocks(info, info.cur_comp_info, info.comps_in_scan) * (info.progressive_mode ? 1 : 2);
}

quint64 jpegWorkBudget(const jpeg_decompress_struct &info)
{
    constexpr quint64 Passes = 64;
    constexpr quint64 Floor = quint64(1) << 22; // a few hundredths of a second of empty scans
    quint64 blocks = 0;
    for (int i = 0; i < info.num_components; ++i)
        blocks += quint64(info.comp_info[i].width_in_blocks) * info.comp_info[i].height_in_blocks;
    return std::max(Floor, Passes * blocks);
}

JpegScanCount jpegCountScans(const jpeg_decompress_struct &info, Bytes data, quint64 stopAbove)
{
    JpegScanCount count{1, jpegScanBlocks(info, info.cur_comp_info, info.comps_in_scan)};
    const uchar *const bytes = data.data();
    const std::size_t size = data.size();
    std::size_t at = 0; // where entropy-coded data, or the next marker, may start
    while (count.scans <= MaxJpegScans && count.blocks <= stopAbove) {
        // The next marker: an FF (any number of them) followed by neither 00 (a stuffed FF of the
        // entropy-coded data) nor a restart marker, which belong to the scan.
        const void *found = at < size ? std::memchr(bytes + at, 0xFF, size - at) : nullptr;
        if (!found)
            break;
        std::size_t marker = std::size_t(static_cast<const uchar *>(found) - bytes) + 1;
        while (marker < size && bytes[marker] == 0xFF)
            ++marker;
        if (marker >= size)
            break;
        const uchar code = bytes[marker];
        if (code == 0x00 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7) || code == Tem) {
            at = marker + 1;
            continue;
        }
        if (code == JPEG_EOI || code == Soi) // the picture's end, or another picture's start
            break;
        // Every other marker has a segment: its length counts itself; libjpeg skips a length under
        // 2 as if it were 2.
        if (!has(data, marker + 1, 2))
            break;
        const std::size_t length = be16(bytes + marker + 1);
        const std::size_t next = marker + 1 + std::max<std::size_t>(length, 2);
        if (code == Sos) {
            const int components = has(data, marker + 3, 1) ? bytes[marker + 3] : 0;
            if (components < 1 || components > MAX_COMPS_IN_SCAN || !has(data, marker + 4, 2 * quint64(components)))
                break;
            const jpeg_component_info *inScan[MAX_COMPS_IN_SCAN];
            int known = 0;
            for (int i = 0; i < components; ++i)
                for (int c = 0; c < info.num_components; ++c)
                    if (info.comp_info[c].component_id == bytes[marker + 4 + 2 * i]) {
                        inScan[known++] = &info.comp_info[c];
                        break;
                    }
            ++count.scans;
            count.blocks += jpegScanBlocks(info, inScan, known);
        }
        at = next;
    }
    return count;
}

Cause jpegErrorCause(int code)
{
    switch (code) {
    case JERR_BAD_PRECISION: // 12-bit and 16-bit samples: this libjpeg reads 8 bits only
    case JERR_SOF_UNSUPPORTED: // lossless and hierarchical processes
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOTIMPL:
        return causes::unsupportedVariant();
    case JERR_OUT_OF_MEMORY:
        return causes::outOfMemory();
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
    case JERR_SOI_DUPLICATE: // another picture starts where this one's next scan should be
        return causes::truncated();
    case JERR_EMPTY_IMAGE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
        return causes::badHeader();
    default:
        return causes::damaged();
    }
}

bool jpegDataRanOut(j_common_ptr common)
{
    const int code = common->err->msg_code;
    if (code == JWRN_JPEG_EOF)
        return true;
    // The entropy decoder needed bits that were not there before a marker (or, with restart
    // markers, found another marker where the next restart marker should be): a new picture's SOI
    // there means this one was cut. Between its scans, the SOI is libjpeg's JERR_SOI_DUPLICATE.
    if (!common->is_decompressor || (code != JWRN_HIT_MARKER && code != JWRN_MUST_RESYNC))
        return false;
    return reinterpret_cast<j_decompress_ptr>(common)->unread_marker == Soi;
}

} // namespace picunite::imagefiles
