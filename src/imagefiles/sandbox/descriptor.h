/*
 * Gives an open descriptor one owner at a time: a move passes the number on and leaves -1 behind,
 * which the destructor skips.
 */
#pragma once

#include <utility>

#include <unistd.h>

namespace picunite::imagefiles::sandbox {

// A file descriptor that is closed by whoever holds it last.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    { }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept
        : m_fd(other.release())
    { }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // Release runs first, so moving an object onto itself finds -1 in reset() and keeps its
        // descriptor open.
        reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closing the returned descriptor is now up to the caller.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

} // namespace picunite::imagefiles::sandbox
