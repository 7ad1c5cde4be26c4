#pragma once

#include "imagefiles/sandbox/descriptor.h"

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

// The messages between a program, its decoding templates and the decoding processes they fork,
// over SOCK_SEQPACKET pairs: a header (the message's type and its request's id), then a body of
// the type's own fixed layout, then, for a few types, a text; descriptors beside it (SCM_RIGHTS).
// Both ends are of one build, so the layouts are shared as they stand. A message whose size,
// text or descriptors do not match its type is refused whole (receive() says Breach), and its
// descriptors are closed with it: the other end may have been taken over.
namespace picunite::imagefiles::sandbox {

enum class Op : std::uint32_t {
    // program -> template
    Hello = 1, // text: the catalogue that translates the causes (.qm bytes), maybe empty
    Fork, // ForkBody; fd: the new decoding process's end of its socket
    // template -> program
    Ready = 16, // ReadyBody; text: when not confined, why
    Forked, // ForkedBody; fd: a pidfd of the process
    Ended, // EndedBody: how the process of the request ended
    // program -> decoding process
    Decode = 32, // DecodeBody; fds: the file, then the metadata area when asked; text: its name
    Pixels, // fd: the shared memory for the picture the process announced
    Refuse, // no memory for the picture it announced
    OpenRows, // OpenRowsBody; fds: the file, then the metadata area when asked; text: its name
    Ring, // RingBody; fd: the shared bands
    Free, // FreeBody: that band may be written again
    // decoding process -> program
    Failed = 64, // FailedBody; text: the cause's words
    Picture, // PictureBody: the decoded picture's size, asking for memory
    Done, // DoneBody: the picture is in the shared memory
    RowsNone, // the file is not one for bands: read it whole
    RowsOpen, // RowsOpenBody
    Band, // BandBody: written
    Elsewhere, // a HEIF, AVIF or JPEG XL file, for a process that has their module loaded
};

struct Header
{
    Op op{};
    std::uint32_t request = 0;
};

struct NoBody
{ };

// The metadata blocks a process wrote into the area it was given, at MetadataOffsets.
struct MetadataSizes
{
    quint64 exif = 0;
    quint64 icc = 0;
    quint64 xmp = 0;
};

struct ForkBody
{
    quint64 cpuSeconds = 0; // RLIMIT_CPU, hard and soft
    quint64 addressSpace = 0; // RLIMIT_AS above the template's own use, hard and soft; 0: none
};
struct ReadyBody
{
    std::uint32_t confinement = 0; // Confined* bits
};
struct ForkedBody
{
    std::int32_t pid = 0;
};
struct EndedBody
{
    std::int32_t status = 0; // as waitpid() gives it
    quint64 cpuMicroseconds = 0;
};
struct DecodeBody
{
    qint64 maxSide = 0;
    qint64 maxArea = 0;
    std::int32_t threads = 1;
    std::uint32_t metadata = 0; // 1: an area for the metadata comes with the file
};
struct OpenRowsBody
{
    qint64 maxSide = 0;
    qint64 maxArea = 0;
    std::uint32_t metadata = 0;
};
struct RingBody
{
    qint64 bandRows = 0;
    std::int32_t slotCount = 0;
};
struct FreeBody
{
    std::int32_t slot = 0;
};
struct FailedBody
{
    std::uint32_t causeId = 0;
};
struct PictureBody
{
    qint64 width = 0;
    qint64 height = 0;
    std::int32_t format = 0; // QImage::Format_RGB32 or Format_ARGB32
    quint64 bytes = 0; // the memory asked for: the pixels and a little more
};
struct DoneBody
{
    qint64 width = 0;
    qint64 height = 0;
    std::int32_t format = 0;
    MetadataSizes metadata;
};
struct RowsOpenBody
{
    qint64 width = 0;
    qint64 height = 0;
    std::uint32_t alpha = 0;
    MetadataSizes metadata;
};
struct BandBody
{
    std::int32_t slot = 0;
    qint64 rows = 0;
};

inline constexpr std::uint32_t ConfinedSeccomp = 1;
inline constexpr std::uint32_t ConfinedLandlock = 2;
inline constexpr std::uint32_t ConfinedMemory = 4;

// The largest text a message carries (a catalogue, a cause, a name).
inline constexpr std::size_t MaxText = 96 * 1024;

// How a decoding process ends when its filter refused a call that a decode has no reason to make
// (an open): its own report of a breach, which can only fail its file.
inline constexpr int BreachExitCode = 70;

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point NoDeadline = Clock::time_point::max();

enum class Received {
    Message,
    End, // the other end closed or died
    Breach, // a message that does not match its type
    TimedOut,
};

// A received message; it owns the descriptors that came with it.
class Message
{
public:
    Op op() const { return m_header.op; }
    std::uint32_t request() const { return m_header.request; }
    // The body as the type's layout; receive() checked its size.
    template <class Body>
    Body body() const
    {
        static_assert(std::is_trivially_copyable_v<Body>);
        Body value{};
        if constexpr (!std::is_empty_v<Body>)
            std::memcpy(&value, m_body.constData(), std::min(sizeof value, std::size_t(m_body.size())));
        return value;
    }
    const QByteArray &text() const { return m_text; }
    std::size_t fdCount() const { return m_fds.size(); }
    int fd(std::size_t index) const { return index < m_fds.size() ? m_fds[index].get() : -1; }
    Descriptor takeFd(std::size_t index) { return index < m_fds.size() ? std::move(m_fds[index]) : Descriptor(); }

private:
    friend Received receive(int, Message &, Clock::time_point);
    Header m_header;
    QByteArray m_body;
    QByteArray m_text;
    std::vector<Descriptor> m_fds;
};

// Waits for the next message until `deadline`; a socket that is non-blocking cannot hold the
// caller past it. Descriptors received are close-on-exec.
Received receive(int socket, Message &message, Clock::time_point deadline = NoDeadline);

// False when the other end is gone or does not read before `deadline`. MSG_NOSIGNAL: a dead
// process is no SIGPIPE for the program.
bool sendRaw(int socket, const Header &header, const void *body, std::size_t bodySize, const QByteArray &text,
    std::initializer_list<int> fds, Clock::time_point deadline);

template <class Body = NoBody>
bool send(int socket, Op op, std::uint32_t request, const Body &body = {}, const QByteArray &text = {},
    std::initializer_list<int> fds = {}, Clock::time_point deadline = NoDeadline)
{
    static_assert(std::is_trivially_copyable_v<Body>);
    const Header header{op, request};
    return sendRaw(socket, header, &body, std::is_empty_v<Body> ? 0 : sizeof(Body), text, fds, deadline);
}

} // namespace picunite::imagefiles::sandbox
