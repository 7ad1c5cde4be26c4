// The entry of picunite-modern.so and its interface: the only symbols it exports.

#include "imagefiles/avif/aviffile.h"
#include "imagefiles/heif/heiffile.h"
#include "imagefiles/heifavifjxl/moduleinterface.h"
#include "imagefiles/jxl/jxlfile.h"

using namespace picunite::imagefiles;

// C linkage keeps the name unmangled, so dlsym finds it by the string in InterfaceName; the two
// must change together.
extern "C" __attribute__((visibility("default"))) const modern::Interface *picunite_modern_interface()
{
    return &modern::ThisInterface;
}

extern "C" __attribute__((visibility("default"))) bool picunite_read_modern(int kind, const uchar *data,
    std::size_t size, const ReadOptions *options, ReadResult *result, PictureMemory *memory)
{
    const Bytes file(data, size);
    setPictureMemory(memory);
    struct Unset
    {
        // Runs on every return, the one for an unknown kind included, so the module's pointer to
        // the caller's memory does not outlast this call.
        ~Unset() { setPictureMemory(nullptr); }
    } unset;
    // Kind has int as its fixed underlying type, so casting any int is defined: 7 matches no case
    // and falls past the switch.
    switch (modern::Kind(kind)) {
    case modern::Kind::Heif:
        *result = readHeif(file, *options);
        return true;
    case modern::Kind::Avif:
        *result = readAvif(file, *options);
        return true;
    case modern::Kind::Jxl:
        *result = readJxl(file, *options);
        return true;
    }
    // *result is untouched here; readThroughModule reports false as causes::moduleStale().
    return false;
}
