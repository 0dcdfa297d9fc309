#pragma once

// A test client on a real loopback TCP connection. The hub under test runs
// on the test's own thread, so the client never blocks: every wait pumps the
// Qt event loop while it reads, and every wait is bounded in time.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>
#include <utility>

class LoopbackClient {
public:
    // receiveBuffer > 0 shrinks SO_RCVBUF before connecting (a slow reader).
    explicit LoopbackClient(quint16 port, int receiveBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connectTo(reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // Connects from the address `source` (bound before connecting, any port)
    // to `destination`, both IPv4 or both IPv6 (127.0.0.2 to 127.0.0.1,
    // ::1 to ::1).
    LoopbackClient(const QString &source, const QString &destination, quint16 port)
    {
        sockaddr_storage from{};
        sockaddr_storage to{};
        const socklen_t length = endpoint(source, 0, from);
        if (length == 0 || endpoint(destination, port, to) != length)
            return;
        fd_ = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), length) == 0)
            connectTo(reinterpret_cast<sockaddr *>(&to), length);
    }
    ~LoopbackClient() { closeNow(); }
    LoopbackClient(const LoopbackClient &) = delete;
    LoopbackClient &operator=(const LoopbackClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Sends all of data, pumping the loop while the hub's buffers are full.
    bool send(const QByteArray &data, int timeoutMs = 10000)
    {
        qsizetype done = 0;
        const QDeadlineTimer deadline(timeoutMs);
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (deadline.hasExpired())
                return false;
            pump();
        }
        return true;
    }

    // Reads whatever is waiting into received(); notes end of stream.
    void poll()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == ECONNRESET)
                reset_ = true;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                eof_ = true;
            return;
        }
    }

    // Pumps and reads until pred() holds or the time is up; returns pred().
    bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            poll();
            if (pred())
                return true;
            if (deadline.hasExpired())
                return false;
            pump();
        }
    }
    bool waitForBytes(qsizetype count, int timeoutMs = 5000)
    {
        return waitUntil([&] { return received_.size() >= count; }, timeoutMs);
    }
    bool waitForEof(int timeoutMs = 5000)
    {
        return waitUntil([&] { return eof_; }, timeoutMs);
    }

    const QByteArray &received() const { return received_; }
    QByteArray take() { return std::exchange(received_, {}); }
    bool eof() const { return eof_; }
    // The stream ended with a reset rather than an orderly close.
    bool wasReset() const { return reset_; }

    // Closes with a reset (SO_LINGER 0) instead of a FIN.
    void reset()
    {
        linger option{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        closeNow();
    }
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

private:
    // A blocking connect, then non-blocking reads and sends. The kernel
    // completes the handshake from the listen queue; should the hub accept
    // and reset the connection before this thread is back from connect(),
    // connect() itself reports the reset (ECONNRESET): the connection was
    // made, and ended with a reset.
    void connectTo(const sockaddr *address, socklen_t length)
    {
        connected_ = ::connect(fd_, address, length) == 0;
        if (!connected_ && errno == ECONNRESET)
            connected_ = eof_ = reset_ = true;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    // Fills `address` from an IPv4 or IPv6 address text; its length, or 0.
    static socklen_t endpoint(const QString &text, quint16 port, sockaddr_storage &address)
    {
        const QByteArray bytes = text.toLatin1();
        auto &ipv4 = reinterpret_cast<sockaddr_in &>(address);
        if (inet_pton(AF_INET, bytes.constData(), &ipv4.sin_addr) == 1) {
            ipv4.sin_family = AF_INET;
            ipv4.sin_port = htons(port);
            return sizeof ipv4;
        }
        auto &ipv6 = reinterpret_cast<sockaddr_in6 &>(address);
        if (inet_pton(AF_INET6, bytes.constData(), &ipv6.sin6_addr) == 1) {
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_port = htons(port);
            return sizeof ipv6;
        }
        return 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    bool reset_ = false;
    QByteArray received_;
};

// Connects n clients to a hub in another process and waits until it has
// accepted them all: the listen queue is first in, first out, so once a chunk
// from the last client reaches every client, all were in the list.
inline std::vector<std::unique_ptr<LoopbackClient>> connectAll(quint16 port, int n, int timeoutMs = 10000)
{
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < n; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(port));
    static const QByteArray sync("sync");
    clients.back()->send(sync);
    for (auto &client : clients) {
        if (!client->waitForBytes(sync.size(), timeoutMs))
            return {};
        client->take();
    }
    return clients;
}

// Whether this machine's loopback has IPv6 (::1 can be bound); tests of IPv6
// skip without it.
inline bool loopbackHasIPv6()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Pumps the event loop until pred() holds or the time is up.
inline bool pumpUntil(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        LoopbackClient::pump();
    }
    return true;
}

// One request on a connection of its own, and everything that comes back
// until the peer closes (an HTTP exchange); empty when the send failed.
inline QByteArray exchangeOnce(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    LoopbackClient client(port);
    if (!client.send(request))
        return {};
    (void)client.waitForEof(timeoutMs);
    return client.received();
}
