// readHeif, readAvif and readJxl for the rest of the layer: each hands the file to the module,
// which is looked for in the program's private folder relative to the program (the same in the
// build tree and in an install under any prefix), then in the folder it was installed to.

#include "codecs.h"
#include "core/causes.h"
#include "module/modernformats.h"

#include <QByteArray>

#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace picunite::imagefiles {

namespace {

QByteArray programFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const QByteArray program(path, qsizetype(length));
    return program.left(program.lastIndexOf('/'));
}

modern::Entry loadEntry()
{
    const QByteArray candidates[] = {
        programFolder() + "/" PICUNITE_MODULE_FROM_BINDIR "/" + modern::ModuleName,
        programFolder() + "/" + modern::ModuleName, // from the decoding process beside it
        QByteArray(PICUNITE_MODULE_DIR "/") + modern::ModuleName,
    };
    for (const QByteArray &candidate : candidates) {
        // Never unloaded: its libraries keep threads and caches for the life of the process.
        if (void *module = ::dlopen(candidate.constData(), RTLD_NOW | RTLD_LOCAL))
            if (void *entry = ::dlsym(module, modern::EntryName))
                return reinterpret_cast<modern::Entry>(entry);
    }
    return nullptr;
}

modern::Entry entry()
{
    static std::once_flag loaded;
    static modern::Entry found = nullptr;
    std::call_once(loaded, [] { found = loadEntry(); });
    return found;
}

ReadResult readThroughModule(modern::Kind kind, Bytes file, const ReadOptions &options)
{
    const modern::Entry entry = modern::preload();
    ReadResult result;
    if (!entry || !entry(int(kind), file.data(), file.size(), &options, &result))
        return {{}, causes::moduleMissing()};
    return result;
}

} // namespace

modern::Entry modern::preload()
{
    return entry();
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
