/*
 * Opens a picture file by name, accepts it only if it is regular and not empty, and copies its
 * bytes into memory. The checks in open() are made on the opened descriptor, which read() then
 * uses for its own fstat and positioned reads, so the name is looked up once. A failure leaves a
 * cause behind and the size at 0.
 */
#include "imagefiles/io/inputfile.h"

#include "imagefiles/core/causes.h"

#include <QFile>

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::imagefiles {

namespace {

// Closes what it holds on every return path; a negative value stands for no descriptor.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

} // namespace

int InputFile::open(const QString &fileName, Cause &cause)
{
    if (fileName.isEmpty()) {
        cause = causes::noName();
        return -1;
    }
    Descriptor fd(::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    { };
    // The second test runs only if the first passes, so errno belongs to the call that failed.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        cause = causes::system(errno);
        return -1;
    }
    if (S_ISDIR(status.st_mode))
        cause = causes::isFolder();
    else if (!S_ISREG(status.st_mode))
        cause = causes::notRegularFile();
    else if (status.st_size == 0)
        cause = causes::emptyFile();
    // `cause` must come in empty: text left in it would turn a good file into -1 and close its
    // descriptor.
    return cause.isEmpty() ? fd.release() : -1;
}

InputFile InputFile::read(const QString &fileName)
{
    InputFile file;
    const Descriptor fd(open(fileName, file.m_cause));
    struct stat status
    { };
    if (fd.get() < 0)
        return file;
    if (::fstat(fd.get(), &status) != 0) {
        file.m_cause = causes::system(errno);
        return file;
    }

    const auto size = std::size_t(status.st_size);
    file.m_data.reset(new (std::nothrow) uchar[size]);
    if (!file.m_data) {
        file.m_cause = causes::outOfMemory();
        return file;
    }
    std::size_t done = 0;
    while (done < size) {
        // Continues at `done`, so a read that gives fewer bytes than asked leaves no gap.
        const ssize_t got = ::pread(fd.get(), file.m_data.get() + done, size - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            file.m_cause = causes::system(errno);
            return file;
        }
        if (got == 0)
            break; // cut short while we read: the decoder sees what is there
        done += std::size_t(got);
    }
    // Set last, so that bytes() stays empty after a failed read although the buffer exists.
    file.m_size = done;
    return file;
}

} // namespace picunite::imagefiles
