#include "ServiceNotifier.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ServiceNotifier::ServiceNotifier(const QByteArray &notifySocket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool path = notifySocket.startsWith('/');
    const bool abstract = notifySocket.startsWith('@') && notifySocket.size() > 1;
    // A path needs its terminating NUL inside sun_path; an abstract name is
    // exactly as long as the length passed says, its leading NUL included.
    const qsizetype room = qsizetype(sizeof address.sun_path) - (path ? 1 : 0);
    if ((!path && !abstract) || notifySocket.size() > room || notifySocket.contains('\0'))
        return;
    std::memcpy(address.sun_path, notifySocket.constData(), size_t(notifySocket.size()));
    if (abstract)
        address.sun_path[0] = '\0';
    const auto length = offsetof(sockaddr_un, sun_path) + size_t(notifySocket.size()) + (path ? 1 : 0);
    // Non-blocking: the hub's one thread must not wait on a manager that is
    // slow to read; a datagram it could not take is reported as not sent.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address_ = QByteArray(reinterpret_cast<const char *>(&address), qsizetype(length));
}

ServiceNotifier::~ServiceNotifier()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ServiceNotifier::send(const QByteArray &assignments) const
{
    if (fd_ < 0)
        return false;
    const ssize_t sent = ::sendto(fd_, assignments.constData(), size_t(assignments.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(address_.constData()),
                                  socklen_t(address_.size()));
    return sent == assignments.size();
}
