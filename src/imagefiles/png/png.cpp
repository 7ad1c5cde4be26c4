#include "core/causes.h"
#include "png/pngfast.h"
#include "png/pngfile.h"

namespace picunite::imagefiles {

namespace png {

bool fastPathCovers(const Layout &layout, quint64 budget)
{
    return layout.rowsFitInPicture() || layout.inflatedSize() <= budget;
}

} // namespace png

ReadResult readPng(Bytes file, const ReadOptions &options)
{
    png::Layout layout;
    if (const Cause refused = png::walkChunks(file, layout, options.limits); !refused.isEmpty())
        return {{}, refused};
    return png::fastPathCovers(layout, png::FastPathBudget) ? png::decodeFast(file, layout)
                                                            : png::decodeStreamed(file, layout);
}

} // namespace picunite::imagefiles
