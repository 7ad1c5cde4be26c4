/*
 * Carries one message in one packet: a fixed Header, text after it if there is any, and a file
 * descriptor beside it as SCM_RIGHTS. send() joins the parts without copying them; receive()
 * accepts a packet whole or not at all. Descriptors that arrive belong to the Message, and
 * closeAll() closes them on a failure or before the same Message is filled again. Both directions
 * go on after EINTR and report other errors as false.
 */
#include "sandbox/protocol.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace picunite::imagefiles::sandbox {

bool send(int socket, const Header &header, const QByteArray &text, int fd)
{
    if (std::size_t(text.size()) > MaxText)
        return false;
    iovec parts[2] = {{const_cast<Header *>(&header), sizeof header},
        {const_cast<char *>(text.constData()), std::size_t(text.size())}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = text.isEmpty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    }
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a process that has died would raise SIGPIPE and could
        // end this one; so it is an ordinary false.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return std::size_t(sent) == sizeof header + std::size_t(text.size());
        if (errno != EINTR)
            return false;
    }
}

void closeAll(std::vector<int> &fds)
{
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
}

bool receive(int socket, Message &message)
{
    closeAll(message.fds);
    message.text.clear();
    // One buffer for each thread, so threads can receive at the same time without a large
    // allocation per message.
    static thread_local QByteArray buffer(qsizetype(sizeof(Header) + MaxText + 1), Qt::Uninitialized);
    iovec part{buffer.data(), std::size_t(buffer.size())};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Room for a few descriptors, so that a decoder that sends more than it should has them
    // closed here rather than left in flight.
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    for (cmsghdr *c = got >= 0 ? CMSG_FIRSTHDR(&header) : nullptr; c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            message.fds.push_back(fd);
        }
    }
    // A closed socket reads as 0 bytes and fails here too. Descriptors are collected before this
    // test so that those of a rejected packet are closed and not leaked.
    if (got < qsizetype(sizeof(Header)) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        closeAll(message.fds);
        return false;
    }
    std::memcpy(&message.header, buffer.constData(), sizeof(Header));
    message.text = QByteArray(buffer.constData() + sizeof(Header), qsizetype(got) - qsizetype(sizeof(Header)));
    return true;
}

} // namespace picunite::imagefiles::sandbox
