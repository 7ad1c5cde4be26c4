/*
 * Hands the whole file to readWithQt, fixing the format as "tga".
 */
#include "codecs.h"

namespace picunite::imagefiles {

ReadResult readTga(Bytes file, const ReadOptions &options)
{
    return readWithQt(file, "tga", options);
}

} // namespace picunite::imagefiles
