#include "Listener.h"

#include "ESocketError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

// A peer that vanishes (cable pulled, host gone: no FIN, no reset) is found
// by TCP itself: when idle, by keepalive probes after a minute, four of them
// five seconds apart (80 s in all); with data unacknowledged, by the user
// timeout after a minute. It is then freed like any closed connection.
// Peers see none of it.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepProbes = 4;
constexpr unsigned kUserTimeoutMs = 60000;
// What the kernel keeps of a connection's output that it has not sent yet;
// the rest waits in the hub's queue, where the flow control sees it. Left to
// itself the kernel grows the send buffer of every client that falls behind
// towards megabytes, allocated and cleared inside the relay's sends, which
// holds every other client meanwhile (docs/bench.md, "Figures behind the
// code"). A client that keeps up costs it at
// most one wake-up more per this many bytes: what is in flight to it is
// not counted.
constexpr int kUnsentBytes = 128 << 10;

template <typename Value>
bool setOption(int fd, int level, int name, const Value &value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The endpoint `address` names, IPv4 if it reads as dotted decimal, else
// IPv6; false when it is neither.
bool endpointFor(const QString &address, quint16 port, sockaddr_storage &endpoint, socklen_t &length)
{
    const QByteArray text = address.toLatin1();
    endpoint = {};
    auto &ipv4 = reinterpret_cast<sockaddr_in &>(endpoint);
    if (inet_pton(AF_INET, text.constData(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        length = sizeof ipv4;
        return true;
    }
    auto &ipv6 = reinterpret_cast<sockaddr_in6 &>(endpoint);
    if (inet_pton(AF_INET6, text.constData(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        length = sizeof ipv6;
        return true;
    }
    return false;
}

} // namespace

SocketDescriptor openListener(const QString &address, quint16 port)
{
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!endpointFor(address, port, local, localLength))
        throw ESocketError::fromErrno(EINVAL, "bind");
    SocketDescriptor socket(::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        throw ESocketError("Can't create new socket");

    // Lets a restarted hub bind while its old connections sit in TIME_WAIT;
    // on Linux it does not let two listeners share the port.
    if (!setOption(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1))
        throw ESocketError::fromErrno(errno, "setsockopt");
    if (local.ss_family == AF_INET6) {
        // Set either way: the system's default (net.ipv6.bindv6only) may be
        // either. The any address is dual-stack; an IPv4-mapped address is
        // that IPv4 address, which an IPv6-only socket cannot bind.
        const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(local);
        const bool takesIPv4 = IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr) || IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
        if (!setOption(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, takesIPv4 ? 0 : 1))
            throw ESocketError::fromErrno(errno, "setsockopt");
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), localLength) != 0)
        throw ESocketError::fromErrno(errno, "bind");
    // The largest queue the system allows (the kernel bounds it further by
    // net.core.somaxconn). A short queue strands clients of a connection
    // burst: their connect succeeds, and the hub never hears of them.
    if (::listen(socket.get(), SOMAXCONN) != 0)
        throw ESocketError::fromErrno(errno, "listen");
    return socket;
}

sockaddr_storage boundAddress(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        address = {};
    return address;
}

QString addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

quint16 portOf(const sockaddr_storage &address)
{
    // sin_port and sin6_port lie at the same place.
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

bool tuneAccepted(int fd)
{
    // Relayed chunks go out as they are sent: Nagle's wait for an ACK before
    // sending a small segment only adds latency to a chat.
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) && setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)
        && setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds)
        && setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds)
        && setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes)
        && setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs)
        && setOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, kUnsentBytes);
}
