#pragma once

#include "base/bytes.h"

#include <optional>
#include <utility>

// The largest frame an AV1 stream may code, from its sequence header OBU (the AV1 bitstream's
// sections 5.3 and 5.5): what an AVIF item's pixels can really be, whatever its ispe claims.
namespace picunite::imagefiles::av1 {

// max_frame_width_minus_1 + 1 and max_frame_height_minus_1 + 1 of the first sequence header among
// the OBUs of `data`; std::nullopt when there is none, or it runs past the data.
std::optional<std::pair<quint32, quint32>> maxFrameSize(Bytes data);

} // namespace picunite::imagefiles::av1
