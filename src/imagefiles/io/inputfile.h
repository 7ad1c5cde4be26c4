#pragma once

#include "base/bytes.h"
#include "imagefiles/core/causes.h"

#include <QString>

#include <memory>

namespace picunite::imagefiles {

// A picture file read whole into memory, from a regular file only: opening never blocks (a FIFO
// with no writer), and the type is decided on the opened descriptor, so the file cannot be
// swapped between the check and the read. Read rather than mapped, so that a file cut short
// while we read it is a short read, not a fault.
class InputFile
{
public:
    // On failure bytes() is empty and cause() says why.
    static InputFile read(const QString &fileName);
    // The same checks, without reading: a descriptor of a regular, non-empty file (close-on-exec,
    // the caller's to close), or -1 and the cause.
    static int open(const QString &fileName, Cause &cause);

    Bytes bytes() const { return {m_data.get(), m_size}; }
    const Cause &cause() const { return m_cause; }
    bool ok() const { return m_cause.isEmpty(); }

private:
    std::unique_ptr<uchar[]> m_data;
    std::size_t m_size = 0;
    Cause m_cause;
};

} // namespace picunite::imagefiles
