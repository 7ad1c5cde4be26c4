#include "jpeg/jpegheader.h"

#include "core/bytes.h"
#include "core/exif.h"

#include <cstring>

namespace picunite::imagefiles {

int jpegOrientation(const jpeg_decompress_struct &info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next)
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6
            && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
            return exifOrientation(Bytes(marker->data, marker->data_length).subspan(6));
    return 1;
}

quint64 jpegLeastScanBits(const jpeg_decompress_struct &info)
{
    if (info.arith_code || info.comps_in_scan < 1)
        return 0;
    if (info.progressive_mode && info.Ss != 0)
        return 0; // an AC scan first: libjpeg warns and goes on; end-of-block runs leave no floor
    quint64 blocks = 0;
    if (info.comps_in_scan == 1) {
        const jpeg_component_info *component = info.cur_comp_info[0];
        blocks = quint64(component->width_in_blocks) * component->height_in_blocks;
    } else {
        const quint64 mcuColumns = (quint64(info.image_width) + info.max_h_samp_factor * DCTSIZE - 1)
            / (quint64(info.max_h_samp_factor) * DCTSIZE);
        const quint64 mcuRows = (quint64(info.image_height) + info.max_v_samp_factor * DCTSIZE - 1)
            / (quint64(info.max_v_samp_factor) * DCTSIZE);
        quint64 perMcu = 0;
        for (int i = 0; i < info.comps_in_scan; ++i)
            perMcu += quint64(info.cur_comp_info[i]->h_samp_factor) * info.cur_comp_info[i]->v_samp_factor;
        blocks = mcuColumns * mcuRows * perMcu;
    }
    return blocks * (info.progressive_mode ? 1 : 2);
}

} // namespace picunite::imagefiles
