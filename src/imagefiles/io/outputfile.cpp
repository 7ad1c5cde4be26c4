#include "imagefiles/io/outputfile.h"

#include "imagefiles/core/causes.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace picunite::imagefiles {

namespace {

constexpr std::size_t BufferBytes = 1 << 20;
constexpr int NameMax = 255; // bytes in one name; the common limit of Linux and macOS file systems

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

QByteArray baseOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// ".NAME.picunite-XXXXXX", NAME shortened where the whole would pass the limit on a name.
QByteArray temporaryName(const QByteArray &folder, const QByteArray &base)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix = QByteArrayLiteral(".picunite-");
    for (int i = 0; i < 6; ++i)
        suffix += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    const QByteArray name = '.' + base.left(NameMax - 1 - suffix.size()) + suffix;
    return folder + '/' + name;
}

#ifdef Q_OS_UNIX
mode_t processUmask()
{
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}
#endif

// `name` made the name of the file to write: an existing file's, through any symbolic link to it
// (`replaces` set, `mode` its permissions), or where a link to a file still to be made points.
// False with the cause when no file may be written there.
bool resolveOutputName(QByteArray &name, bool &replaces, mode_t &mode, Cause &cause)
{
    struct stat existing
    { };
    if (::stat(name.constData(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            cause = causes::isFolder();
            return false;
        }
        if (!S_ISREG(existing.st_mode)) {
            cause = causes::outputNotRegular();
            return false;
        }
        // Through a symbolic link the file it names is replaced, not the link.
        char resolved[PATH_MAX];
        if (!::realpath(name.constData(), resolved)) {
            cause = causes::system(errno);
            return false;
        }
        name = resolved;
        replaces = true;
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        cause = causes::system(errno); // ELOOP, ENAMETOOLONG, ENOTDIR, EACCES ...
        return false;
    } else {
        // A link to a file still to be made is written through, as the shell's ">" writes: the
        // new file goes where the link points, the link stays.
        struct stat link
        { };
        for (int depth = 0; ::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode); ++depth) {
            char target[PATH_MAX];
            const ssize_t size = ::readlink(name.constData(), target, sizeof target - 1);
            if (depth >= 40 || size <= 0) {
                cause = depth >= 40 ? causes::symlinkLoop() : causes::system(errno);
                return false;
            }
            const QByteArray to(target, size);
            name = to.startsWith('/') ? to : folderOf(name) + '/' + to;
        }
        if (name.size() >= PATH_MAX || baseOf(name).size() > NameMax) {
            cause = causes::nameTooLong();
            return false;
        }
    }
    return true;
}

// A new file in `folder` for the output `base`: unnamed where the system allows it, else under a
// temporary name, set in `tempName`. -1, errno set and `tempName` empty, when neither can be made.
int openNewFile(const QByteArray &folder, const QByteArray &base, mode_t mode, QByteArray &tempName)
{
    int fd = -1;
#ifdef O_TMPFILE
    // Unnamed until complete: a write killed part-way leaves nothing behind. Linking it in later
    // goes through /proc, so only where /proc is there.
    if (::access("/proc/self/fd", X_OK) == 0)
        fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#endif
    if (fd < 0) {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            tempName = temporaryName(folder, base);
            fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
            tempName.clear();
    }
    return fd;
}

} // namespace

#ifdef Q_OS_UNIX

std::unique_ptr<OutputFile> OutputFile::create(const QString &fileName, Cause &cause)
{
    if (fileName.isEmpty()) {
        cause = causes::noName();
        return nullptr;
    }
    std::unique_ptr<OutputFile> file(new OutputFile);
    QByteArray name = QFile::encodeName(fileName);
    if (name.size() >= PATH_MAX || baseOf(name).size() > NameMax) {
        cause = causes::nameTooLong();
        return nullptr;
    }
    mode_t mode = 0666 & ~processUmask();
    if (!resolveOutputName(name, file->m_replaces, mode, cause))
        return nullptr;
    file->m_finalName = name;
    file->m_folder = folderOf(name);
    struct stat folder
    { };
    if (::stat(file->m_folder.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        cause = errno == ENOENT || !S_ISDIR(folder.st_mode) ? causes::folderMissing() : causes::system(errno);
        return nullptr;
    }

    file->m_fd = openNewFile(file->m_folder, baseOf(name), mode, file->m_tempName);
    if (file->m_fd < 0) {
        cause = causes::system(errno);
        return nullptr;
    }
    if (::fchmod(file->m_fd, mode) != 0) {
        cause = causes::system(errno);
        return nullptr;
    }
    file->m_buffer.resize(BufferBytes);
    return file;
}

OutputFile::~OutputFile()
{
    if (!m_committed)
        discard();
}

void OutputFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_tempName.isEmpty())
        ::unlink(m_tempName.constData());
    m_tempName.clear();
}

bool OutputFile::fail(int error)
{
    if (m_cause.isEmpty())
        m_cause = (error == ENOSPC
#ifdef EDQUOT
                      || error == EDQUOT
#endif
                      )
            ? causes::diskFull()
            : causes::system(error);
    return false;
}

bool OutputFile::write(const void *data, std::size_t size)
{
    if (!m_cause.isEmpty())
        return false;
    const char *from = static_cast<const char *>(data);
    while (size > 0) {
        if (m_used == m_buffer.size() && !flushBuffer())
            return false;
        if (m_used == 0 && size >= m_buffer.size()) {
            // Large writes skip the buffer, a buffer's worth at a time.
            const ssize_t done = ::write(m_fd, from, std::min(size, m_buffer.size()));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return fail(done < 0 ? errno : ENOSPC);
            from += done;
            size -= std::size_t(done);
            continue;
        }
        const std::size_t take = std::min(size, m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, from, take);
        m_used += take;
        from += take;
        size -= take;
    }
    return true;
}

bool OutputFile::flushBuffer()
{
    std::size_t done = 0;
    while (done < m_used) {
        const ssize_t wrote = ::write(m_fd, m_buffer.data() + done, m_used - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write that takes nothing without an error is a full disk as well.
        if (wrote <= 0)
            return fail(wrote < 0 ? errno : ENOSPC);
        done += std::size_t(wrote);
    }
    m_used = 0;
    return true;
}

bool OutputFile::writeAt(qint64 offset, const void *data, std::size_t size)
{
    if (!m_cause.isEmpty())
        return false;
    const char *from = static_cast<const char *>(data);
    while (size > 0) {
        // At most a mebibyte a call: a copy of that size into the page cache stays in the
        // processor's caches, where a much larger one does not.
        const ssize_t wrote = ::pwrite(m_fd, from, std::min(size, BufferBytes), off_t(offset));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return fail(wrote < 0 ? errno : ENOSPC);
        from += wrote;
        offset += wrote;
        size -= std::size_t(wrote);
    }
    return true;
}

bool OutputFile::reserve(qint64 size)
{
    if (!m_cause.isEmpty())
        return false;
    // The size only, not the blocks: writes into fallocate's unwritten extents are slow (each one
    // converts extents), and a full disk still fails the write that meets it.
    return ::ftruncate(m_fd, off_t(size)) == 0 || fail(errno);
}

bool OutputFile::commit(bool sync)
{
    if (!m_cause.isEmpty() || !flushBuffer())
        return false;
    // A file that replaces another is always synced first: the old one is at stake, and with
    // its data on the disk the rename leaves the file system nothing to flush at replace time.
    const bool durable = sync || m_replaces;
    if (durable && ::fdatasync(m_fd) != 0)
        return fail(errno);
    if (m_tempName.isEmpty()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray candidate = temporaryName(m_folder, baseOf(m_finalName));
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, candidate.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_tempName = candidate;
                break;
            }
            if (errno != EEXIST)
                return fail(errno);
        }
        if (m_tempName.isEmpty())
            return fail(EEXIST);
    }
    const int fd = std::exchange(m_fd, -1);
    // Some file systems (NFS) report a failed write only at close.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(errno);
    if (::rename(m_tempName.constData(), m_finalName.constData()) != 0)
        return fail(errno);
    m_tempName.clear();
    m_committed = true;
    if (durable) {
        // The rename itself reaches the disk with the folder; a folder that cannot be synced
        // (some file systems refuse) does not undo a file already in place.
        const int folder = ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

#else

#error "OutputFile needs a POSIX system (the top CMakeLists.txt refuses others)"

#endif

} // namespace picunite::imagefiles
