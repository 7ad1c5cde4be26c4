#pragma once

#include "imagefiles/imagefile.h"
#include "imagefiles/sandbox/parent.h"

namespace picunite::imagefiles::sandbox {

// The file open as `file`, decoded whole by `process` (a process of its own, which ends with it).
// `elsewhere` when it is a file for a process with the module of modern formats.
ReadResult readWhole(
    ForkedProcess &process, Descriptor file, const QString &fileName, const ReadOptions &options, bool &elsewhere);

} // namespace picunite::imagefiles::sandbox
