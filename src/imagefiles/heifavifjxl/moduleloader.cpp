// readHeif, readAvif and readJxl for the rest of the layer: each hands the file to the module,
// which is looked for in the program's private folder relative to the program (the same in the
// build tree and in an install under any prefix), then in the folder it was installed to.

#include "base/programfolder.h"
#include "imagefiles/avif/aviffile.h"
#include "imagefiles/core/causes.h"
#include "imagefiles/heif/heiffile.h"
#include "imagefiles/heifavifjxl/moduleinterface.h"
#include "imagefiles/jxl/jxlfile.h"

#include <QByteArray>

#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace picunite::imagefiles {

namespace modern {

Loaded openModule(const QByteArray &path)
{
    void *module = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return {nullptr, causes::moduleMissing()};
    const auto query = reinterpret_cast<InterfaceQuery>(::dlsym(module, InterfaceName));
    const Interface *answer = query ? query() : nullptr;
    if (!answer || !(*answer == ThisInterface))
        return {nullptr, causes::moduleStale()};
    if (void *entry = ::dlsym(module, EntryName))
        return {reinterpret_cast<Entry>(entry), {}};
    return {nullptr, causes::moduleStale()};
}

} // namespace modern

namespace {

// The first module found; a stale one is reported rather than passed over for another.
modern::Loaded loadModule()
{
    const QByteArray candidates[] = {
        programFolder() + "/" PICUNITE_MODULE_FROM_BINDIR "/" + modern::ModuleName,
        programFolder() + "/" + modern::ModuleName, // from the decoding process beside it
        QByteArray(PICUNITE_MODULE_DIR "/") + modern::ModuleName,
    };
    modern::Loaded loaded{nullptr, causes::moduleMissing()};
    for (const QByteArray &candidate : candidates) {
        loaded = modern::openModule(candidate);
        if (loaded.entry || loaded.cause != causes::moduleMissing())
            return loaded;
    }
    return loaded;
}

const modern::Loaded &loaded()
{
    static std::once_flag once;
    static modern::Loaded found;
    std::call_once(once, [] { found = loadModule(); });
    return found;
}

ReadResult readThroughModule(modern::Kind kind, Bytes file, const ReadOptions &options)
{
    const modern::Loaded &module = loaded();
    ReadResult result;
    if (!module.entry)
        return {{}, module.cause};
    if (!module.entry(int(kind), file.data(), file.size(), &options, &result, currentPictureMemory()))
        return {{}, causes::moduleStale()};
    return result;
}

} // namespace

modern::Entry modern::preload()
{
    return loaded().entry;
}

ReadResult readHeif(Bytes file, const ReadOptions &options)
{
    return readThroughModule(modern::Kind::Heif, file, options);
}

ReadResult readAvif(Bytes file, const ReadOptions &options)
{
    return readThroughModule(modern::Kind::Avif, file, options);
}

ReadResult readJxl(Bytes file, const ReadOptions &options)
{
    return readThroughModule(modern::Kind::Jxl, file, options);
}

} // namespace picunite::imagefiles
