/*
 * Reads a PNG in one chunk walk, whose layout then picks the fast or streamed decoder and locates
 * the metadata.
 */
#include "imagefiles/core/causes.h"
#include "imagefiles/png/pngfast.h"
#include "imagefiles/png/pngfile.h"
#include "imagefiles/png/pngmetadata.h"

namespace picunite::imagefiles {

namespace png {

bool fastPathCovers(const Layout &layout, quint64 budget)
{
    // 1000x1000 RGBA at 16 bits filters to 8,001,000 bytes, over the 5,048,576 that fit, so the
    // budget decides.
    return layout.rowsFitInPicture() || layout.inflatedSize() <= budget;
}

} // namespace png

ReadResult readPng(Bytes file, const ReadOptions &options)
{
    png::Layout layout;
    if (const Cause refused = png::walkChunks(file, layout, options.limits); !refused.isEmpty())
        return {{}, refused};
    ReadResult result = png::fastPathCovers(layout, png::FastPathBudget) ? png::decodeFast(file, layout)
                                                                         : png::decodeStreamed(file, layout);
    // Metadata is parsed only once the pixels have decoded.
    if (result && options.metadata) {
        MemoryInput input(file);
        result.metadata = png::pngMetadata(input, layout);
    }
    return result;
}

} // namespace picunite::imagefiles
