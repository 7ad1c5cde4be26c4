/*
 * Finds the running program's folder through Linux's /proc/self/exe link, or gives an empty array
 * when that cannot be read.
 */
#include "base/programfolder.h"

#include <climits>
#include <unistd.h>

namespace picunite {

QByteArray programFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    // readlink adds no terminator, so the length is passed.
    const QByteArray program(path, qsizetype(length));
    return program.left(program.lastIndexOf('/'));
}

} // namespace picunite
