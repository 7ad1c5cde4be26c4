/*
 * Opens pictures for reading by rows and gives format readers their bytes. The input's first bytes
 * pick a format row, whose opener takes the input over and makes the source; an empty result
 * leaves the file to the whole-picture reader. With the sandbox in use, a path is offered to a
 * decoding process first and read here only if that gives no answer. RowStream adds buffered
 * reading in order on top of reads at an offset.
 */
#include "imagefiles/rows/rowsource.h"

#include "imagefiles/formats.h"
#include "imagefiles/sandbox/sandbox.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::imagefiles {

namespace {

// Owns the descriptor and closes it when destroyed. Reads carry their own offset and leave the
// file position alone.
class FileInput : public RowInput
{
public:
    FileInput(int fd, quint64 size)
        : m_fd(fd)
    {
        m_size = size;
    }
    ~FileInput() override { ::close(m_fd); }

    bool readAt(quint64 offset, void *into, std::size_t count) override
    {
        // The room left is found by subtraction, since offset + count could wrap: at size 100 and
        // offset 90, a count of 20 exceeds the 10 left.
        if (offset > m_size || count > m_size - offset)
            return false;
        auto *to = static_cast<char *>(into);
        while (count > 0) {
            const ssize_t got = ::pread(m_fd, to, count, off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false; // an error, or a file cut short since it was opened
            to += got;
            offset += quint64(got);
            count -= std::size_t(got);
        }
        return true;
    }

private:
    int m_fd;
};

RowSourceOpen openInput(std::unique_ptr<RowInput> input, const QString &fileName, const SizeLimits &limits)
{
    uchar head[16] = {};
    // A file shorter than 16 bytes is judged by the bytes it has; the zero padding is not passed
    // on.
    const std::size_t probe = std::size_t(std::min<quint64>(sizeof head, input->size()));
    if (probe == 0 || !input->readAt(0, head, probe))
        return {};
    const FormatRow *row = sniffFormat(Bytes(head, probe), fileName);
    if (!row || !row->openRows)
        return {};
    return row->openRows(std::move(input), limits);
}

} // namespace

std::size_t RowStream::read(void *into, std::size_t count)
{
    auto *to = static_cast<uchar *>(into);
    std::size_t done = 0;
    while (done < count) {
        if (m_pos == m_end) {
            // The stream may have been started past the end of the input, where a plain unsigned
            // difference would wrap to a huge count.
            const quint64 left = m_input.size() > m_next ? m_input.size() - m_next : 0;
            if (left == 0)
                break;
            // Large reads go straight to the caller.
            if (count - done >= sizeof m_buffer) {
                const std::size_t direct = std::size_t(std::min<quint64>(count - done, left));
                // A failed read ends the loop, so the caller sees a short count just as at the end
                // of the input.
                if (!m_input.readAt(m_next, to + done, direct))
                    break;
                m_next += direct;
                done += direct;
                continue;
            }
            const std::size_t fill = std::size_t(std::min<quint64>(sizeof m_buffer, left));
            if (!m_input.readAt(m_next, m_buffer, fill))
                break;
            m_next += fill;
            m_pos = 0;
            m_end = fill;
        }
        // The buffer is used up before it is filled again. Reading 10 bytes of a 100,000-byte
        // input buffers 65,536; the next read takes from the remaining 65,526 first, and
        // position() is 10 in between.
        const std::size_t take = std::min(count - done, m_end - m_pos);
        std::memcpy(to + done, m_buffer + m_pos, take);
        m_pos += take;
        done += take;
    }
    return done;
}

RowSourceOpen openRowSourceOn(int fd, const QString &fileName, const SizeLimits &limits)
{
    struct stat status
    { };
    // The descriptor was taken over, so it is closed on refusal too.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return {};
    }
    return openInput(std::make_unique<FileInput>(fd, quint64(status.st_size)), fileName, limits);
}

RowSourceOpen openRowSource(const QString &fileName, const SizeLimits &limits)
{
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the pipe is then
    // turned away as not being a regular file.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    if (sandbox::inUse()) {
        struct stat status
        { };
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
            ::close(fd);
            return {};
        }
        if (std::optional<RowSourceOpen> confined = sandbox::openRows(fd, fileName, limits))
            return std::move(*confined);
        // The path is opened afresh, as the descriptor was handed to the call above.
        return openRowSource(fileName, limits); // decodes run here after all
    }
    return openRowSourceOn(fd, fileName, limits);
}

RowSourceOpen openRowSource(Bytes file, const SizeLimits &limits)
{
    return openInput(std::make_unique<MemoryInput>(file), {}, limits);
}

} // namespace picunite::imagefiles
