/*
 * Reads WebP by handing the bytes to Qt's reader under the name "webp".
 */
#include "codecs.h"

namespace picunite::imagefiles {

ReadResult readWebp(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "webp", options);
}

} // namespace picunite::imagefiles
