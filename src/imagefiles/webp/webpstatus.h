#pragma once

#include "imagefiles/core/causes.h"

#include <webp/decode.h>

namespace picunite::imagefiles::webp {

// What a libwebp status means for the user, as the whole and the band reader both read it.
Cause causeOf(VP8StatusCode status);

} // namespace picunite::imagefiles::webp
