/*
 * Gives neither rows nor a refusal for any JPEG, and drops the input unread.
 */
#include "rowsource.h"

namespace picunite::imagefiles::rowsources {

RowSourceOpen openJpeg(std::unique_ptr<RowInput>, const SizeLimits &)
{
    return {};
}

} // namespace picunite::imagefiles::rowsources
