#pragma once

#include <QByteArray>

namespace picunite {

// The folder of the running program's file (/proc/self/exe), where the private folder of its
// decoder and module is found relative to it, in the build tree and in an install under any
// prefix alike. Empty when the kernel will not tell.
QByteArray programFolder();

} // namespace picunite
