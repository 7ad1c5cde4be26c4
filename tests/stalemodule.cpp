// Stand-ins for a picunite-modern.so of another build, for tst_modern: one from before the
// interface was checked (no interface symbol), one that answers with an older interface. Calling
// either one's entry ends the process, so a loader that calls a stale module fails the test.

#include "imagefiles/heifavifjxl/moduleinterface.h"

#include <cstdlib>

using namespace picunite::imagefiles;

#ifdef STALE_older
extern "C" __attribute__((visibility("default"))) const modern::Interface *picunite_modern_interface()
{
    static const modern::Interface older{modern::ThisInterface.version - 1, modern::ThisInterface.qtVersion,
        modern::ThisInterface.readOptionsSize, modern::ThisInterface.readResultSize};
    return &older;
}
#endif

extern "C" __attribute__((visibility("default"))) bool picunite_read_modern(
    int, const uchar *, std::size_t, const ReadOptions *, ReadResult *)
{
    std::abort();
}
