#pragma once

// A test's own service manager end of the notification protocol: a Unix
// datagram socket bound to a file path or an abstract name, read with a
// bounded wait.

#include <QByteArray>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

class NotifySocket {
public:
    // name: a path, or "@name" for the abstract namespace (what NOTIFY_SOCKET
    // would hold). bound() is false if it could not be bound.
    explicit NotifySocket(const QByteArray &name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || name.size() > qsizetype(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const bool abstract = name.startsWith('@');
        if (abstract)
            address.sun_path[0] = '\0';
        else
            ::unlink(name.constData()); // left by an earlier socket of the same name
        const auto length = offsetof(sockaddr_un, sun_path) + size_t(name.size()) + (abstract ? 0 : 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), socklen_t(std::min(length, sizeof address))) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const { return bound_; }

    // The next datagram, or nothing within the time.
    std::optional<QByteArray> receive(int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, int(deadline.remainingTime()));
            if (ready > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n >= 0)
                    return QByteArray(buffer, n);
            }
            if (ready == 0 || deadline.hasExpired())
                return std::nullopt;
        }
    }

    // Reads datagrams until one equals wanted; false if none did in time.
    bool receiveUntil(const QByteArray &wanted, int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (const auto datagram = receive(int(deadline.remainingTime()))) {
            if (*datagram == wanted)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};
