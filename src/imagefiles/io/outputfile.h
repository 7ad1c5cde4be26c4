#pragma once

#include "imagefiles/core/causes.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace picunite::imagefiles {

// A file written whole or not at all. The bytes go to an unnamed file in the destination's folder
// (O_TMPFILE), or where the file system has none to a hidden ".NAME.picunite-XXXXXX" beside it;
// every write, the sync and the close are checked; commit() links the complete file in and renames
// it over the destination. Until then, and after any failure, an existing file of that name is
// exactly as it was. A leftover ".NAME.picunite-XXXXXX" is a write killed before its rename: with
// O_TMPFILE it is named only once complete, so it is whole; without (no /proc; vfat, NFS, FUSE)
// it is named from the start and may be cut short, a reserved file holding zeros where rows were
// not yet written. Either way it is safe to delete.
class OutputFile
{
public:
    // Refuses, with the cause, a destination that exists but is not a regular file (a device, a
    // FIFO, a folder), a symbolic link loop, a name over the system's limit and a missing folder.
    // A symbolic link to a file is followed: the file it names is replaced; a link to a name that
    // does not exist yet is written through, making that file.
    static std::unique_ptr<OutputFile> create(const QString &fileName, Cause &cause);
    ~OutputFile(); // a file not committed is removed

    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Buffered, in order.
    bool write(const void *data, std::size_t size);
    // Straight to `offset`, unbuffered; for writers that place rows themselves. Do not mix with
    // write() past the point written in order.
    bool writeAt(qint64 offset, const void *data, std::size_t size);
    // Sets the file's size ahead of writeAt(); the blocks come with the writes.
    bool reserve(qint64 size);

    // Flushes, syncs when `sync` or when the file replaces another, closes, and renames into place.
    bool commit(bool sync);

    // Why the last call failed, for the user.
    const Cause &cause() const { return m_cause; }

private:
    OutputFile() = default;
    bool flushBuffer();
    bool fail(int error);
    void discard();

    Cause m_cause;
    QByteArray m_finalName; // encoded, symbolic links resolved
    QByteArray m_tempName; // empty while the file has no name (O_TMPFILE)
    QByteArray m_folder;
    int m_fd = -1;
    bool m_replaces = false;
    bool m_committed = false;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
};

} // namespace picunite::imagefiles
