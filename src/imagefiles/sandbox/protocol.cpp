/*
 * Moves one message at a time through a socket, with the waiting kept out of the socket calls.
 * Sending and receiving both try a non-blocking call first; when it would block, waitFor() sleeps
 * in poll() until the socket is ready or the deadline has passed, and the call is tried again.
 * What arrives is measured against the table in shapeOf() before its body and text are handed out.
 * sendRaw() does not consult that table, so a wrongly composed message shows up only at the
 * receiver, as a Breach, and a new Op needs a case there before it can be received.
 */
#include "imagefiles/sandbox/protocol.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace picunite::imagefiles::sandbox {

namespace {

// What a message of each type holds: its body's size, whether a text may follow, and how many
// descriptors come with it.
struct Shape
{
    std::size_t body;
    bool text;
    std::size_t fdsAtLeast;
    std::size_t fdsAtMost;
};

template <class Body>
constexpr std::size_t sizeOf()
{
    // An empty struct still has a sizeof of at least 1, but send() puts no bytes on the wire for
    // it, so it must count as 0 here too.
    return std::is_empty_v<Body> ? 0 : sizeof(Body);
}

// The op comes straight from received bytes and may hold any 32-bit value; false means that no
// case matches, and `shape` is then left as it was.
bool shapeOf(Op op, Shape &shape)
{
    switch (op) {
    case Op::Hello:
        shape = {0, true, 0, 0};
        return true;
    case Op::Fork:
        shape = {sizeOf<ForkBody>(), false, 1, 1};
        return true;
    case Op::Ready:
        shape = {sizeOf<ReadyBody>(), true, 0, 0};
        return true;
    case Op::Forked:
        shape = {sizeOf<ForkedBody>(), false, 1, 1};
        return true;
    case Op::Ended:
        shape = {sizeOf<EndedBody>(), false, 0, 0};
        return true;
    case Op::Decode:
        shape = {sizeOf<DecodeBody>(), true, 1, 2};
        return true;
    case Op::Pixels:
        shape = {0, false, 1, 1};
        return true;
    case Op::OpenRows:
        shape = {sizeOf<OpenRowsBody>(), true, 1, 2};
        return true;
    case Op::Ring:
        shape = {sizeOf<RingBody>(), false, 1, 1};
        return true;
    case Op::Free:
        shape = {sizeOf<FreeBody>(), false, 0, 0};
        return true;
    case Op::Failed:
        shape = {sizeOf<FailedBody>(), true, 0, 0};
        return true;
    case Op::Picture:
        shape = {sizeOf<PictureBody>(), false, 0, 0};
        return true;
    case Op::Done:
        shape = {sizeOf<DoneBody>(), false, 0, 0};
        return true;
    case Op::RowsOpen:
        shape = {sizeOf<RowsOpenBody>(), false, 0, 0};
        return true;
    case Op::Band:
        shape = {sizeOf<BandBody>(), false, 0, 0};
        return true;
    case Op::Refuse:
    case Op::RowsNone:
    case Op::Elsewhere:
        shape = {0, false, 0, 0};
        return true;
    }
    return false;
}

// The time left until `deadline`, for poll(): -1 for none, else at least 0 ms.
int millisecondsLeft(Clock::time_point deadline)
{
    if (deadline == NoDeadline)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, hence the added 1: with 0.4 ms left the result is 1, not a 0 that
    // would end the wait early. A deadline 5 ms past gives -4, clamped to 0. The upper bound keeps
    // the value within int.
    return int(std::clamp<qint64>(left + 1, 0, 1 << 30));
}

// Waits until `socket` can take or give a message; false when the deadline passed first.
bool waitFor(int socket, short events, Clock::time_point deadline)
{
    for (;;) {
        const int left = millisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd wait{socket, events, 0};
        const int ready = ::poll(&wait, 1, left);
        if (ready > 0)
            return true; // readable, writable, or closed: the call that follows says which
        // Other poll() errors count as ready too, so that the socket call reports them. After a
        // timeout or EINTR the loop works out the time left afresh.
        if (ready < 0 && errno != EINTR)
            return true;
    }
}

} // namespace

bool sendRaw(int socket, const Header &header, const void *body, std::size_t bodySize, const QByteArray &text,
    std::initializer_list<int> fds, Clock::time_point deadline)
{
    if (std::size_t(text.size()) > MaxText || fds.size() > 2)
        return false;
    iovec parts[3] = {{const_cast<Header *>(&header), sizeof header}, {const_cast<void *>(body), bodySize},
        {const_cast<char *>(text.constData()), std::size_t(text.size())}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    // Without descriptors msg_control stays null, so no empty SCM_RIGHTS block is sent.
    if (fds.size() > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(rights), fds.begin(), fds.size() * sizeof(int));
    }
    const std::size_t total = sizeof header + bodySize + std::size_t(text.size());
    for (;;) {
        // MSG_DONTWAIT holds even for a socket in blocking mode, so a full one cannot keep the
        // caller past the deadline.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return std::size_t(sent) == total;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(socket, POLLOUT, deadline))
            return false;
    }
}

Received receive(int socket, Message &message, Clock::time_point deadline)
{
    message = Message();
    // One buffer serves all calls on a thread. Two bodies' worth of room plus MaxText exceeds any
    // valid message, so one that does not fit is marked MSG_TRUNC and refused.
    static thread_local QByteArray buffer(
        qsizetype(sizeof(Header) + sizeof(DoneBody) + sizeof(RowsOpenBody) + MaxText + 1), Qt::Uninitialized);
    iovec part{buffer.data(), std::size_t(buffer.size())};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Room for more descriptors than any message carries, so that those a process should not
    // have sent are taken, owned by the message and closed with it, rather than left in flight.
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    for (;;) {
        got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Received::End;
        if (!waitFor(socket, POLLIN, deadline))
            return Received::TimedOut;
    }
    // Descriptors are taken before any check, so each return below leaves them owned by `message`.
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the control header: with a 16-byte header, a length of 24 means two
        // descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            message.m_fds.emplace_back(fd);
        }
    }
    // Zero bytes with descriptors is a real but empty message, which fails the header check below.
    if (got == 0 && message.m_fds.empty())
        return Received::End;
    Shape shape{};
    if (std::size_t(got) < sizeof(Header) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return Received::Breach;
    std::memcpy(&message.m_header, buffer.constData(), sizeof(Header));
    const std::size_t rest = std::size_t(got) - sizeof(Header);
    // `rest < shape.body` must come before the subtraction, which is unsigned and would wrap. A
    // Free message with even one byte after its body is refused, as it takes no text.
    if (!shapeOf(message.m_header.op, shape) || rest < shape.body || (!shape.text && rest != shape.body)
        || rest - shape.body > MaxText || message.m_fds.size() < shape.fdsAtLeast
        || message.m_fds.size() > shape.fdsAtMost)
        return Received::Breach;
    message.m_body = QByteArray(buffer.constData() + sizeof(Header), qsizetype(shape.body));
    message.m_text = QByteArray(buffer.constData() + sizeof(Header) + shape.body, qsizetype(rest - shape.body));
    return Received::Message;
}

} // namespace picunite::imagefiles::sandbox
