#pragma once

#include "imagefiles/rows/rowsource.h"
#include "imagefiles/sandbox/parent.h"

namespace picunite::imagefiles::sandbox {

// The band source of the file open as `file`, from `process` (a process of its own, which the
// source keeps while it lives). `deadline`: for the source to open; `limitArea`: the pixels the
// file may produce, from which the time the whole picture may take its process is measured.
// A band source dropped before its first row (its caller wanted the picture's size) leaves its
// process for a whole read of the same file: the file as fstat() knows it.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds
    bool operator==(const FileIdentity &) const = default;
};
FileIdentity identityOf(int fd);
// The process a dropped band source of `file` left, if one did (taken).
std::unique_ptr<ForkedProcess> processLeftFor(const FileIdentity &file);

RowSourceOpen openBands(std::unique_ptr<ForkedProcess> process, Descriptor file, const QString &fileName,
    const SizeLimits &limits, Clock::time_point deadline, double limitArea);

} // namespace picunite::imagefiles::sandbox
