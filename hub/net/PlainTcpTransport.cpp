/*
 * Moves unframed bytes between the caller's buffers and a socket without blocking. receive() and
 * both send() overloads pass their system call's result through transferred(), so callers see a
 * byte count and a failure flag, never errno.
 */
#include "PlainTcpTransport.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// MSG_NOSIGNAL: a reset peer must not kill the hub with SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

int waitingBytes(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

Transfer transferred(ssize_t result)
{
    if (result >= 0)
        return {qsizetype(result), false};
    // A full or empty socket is zero bytes without failure; other errors count as failed. Nothing
    // may run between the system call and this, or errno could change.
    return {0, errno != EAGAIN && errno != EWOULDBLOCK};
}

} // namespace

TransportHandle PlainTcpTransport::shared()
{
    static PlainTcpTransport instance;
    return TransportHandle(&instance);
}

bool PlainTcpTransport::inputWaiting(int fd) const
{
    return waitingBytes(fd) > 0;
}

std::optional<char> PlainTcpTransport::firstWaiting(int fd) const
{
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
        return std::nullopt;
    return first;
}

Transfer PlainTcpTransport::receive(int fd, QByteArray &chunk, int limit)
{
    const int waiting = std::min(waitingBytes(fd), limit);
    // Also taken when the peer has closed and nothing is left to read, so an empty result does not
    // tell the two apart.
    if (waiting <= 0)
        return {};
    chunk = QByteArray(waiting, Qt::Uninitialized);
    const Transfer got = transferred(::recv(fd, chunk.data(), size_t(waiting), MSG_DONTWAIT));
    // Cuts off the uninitialized tail after a short read, and empties the chunk after a failed
    // one.
    chunk.truncate(got.bytes);
    return got;
}

Transfer PlainTcpTransport::send(int fd, const char *data, qsizetype size)
{
    return transferred(::send(fd, data, size_t(size), kSendFlags));
}

Transfer PlainTcpTransport::send(int fd, const iovec *parts, int count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = size_t(count);
    return transferred(::sendmsg(fd, &message, kSendFlags));
}
