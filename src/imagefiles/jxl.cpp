/*
 * Refuses all input as an unsupported variant, without looking at its bytes.
 */
#include "causes.h"
#include "codecs.h"

namespace picunite::imagefiles {

ReadResult readJxl(Bytes, const ReadOptions &)
{
    return {{}, causes::unsupportedVariant()};
}

} // namespace picunite::imagefiles
