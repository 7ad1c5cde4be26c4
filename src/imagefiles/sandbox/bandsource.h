#pragma once

#include "rows/rowsource.h"
#include "sandbox/parent.h"

namespace picunite::imagefiles::sandbox {

// The band source of the file open as `file`, from `process` (a process of its own, which the
// source keeps while it lives). `deadline`: for the source to open; `limitArea`: the pixels the
// file may produce, from which the time the whole picture may take its process is measured.
RowSourceOpen openBands(std::unique_ptr<ForkedProcess> process, Descriptor file, const QString &fileName,
    const SizeLimits &limits, Clock::time_point deadline, double limitArea);

} // namespace picunite::imagefiles::sandbox
