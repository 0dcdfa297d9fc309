#include "TServerWinSocket.h"

#include "EListError.h"
#include "ESocketError.h"
#include "SocketDescriptor.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepts per readiness event: enough to empty a burst quickly, few enough
// that a connection storm cannot starve the clients already served.
constexpr int kAcceptsPerEvent = 64;

// A peer that vanishes (cable pulled, host gone: no FIN, no reset) is found
// by TCP itself: when idle, by keepalive probes after a minute; with data
// unacknowledged, by the user timeout. Either way it is gone within two
// minutes and released like any closed connection. Peers see none of it.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepProbes = 4;
constexpr unsigned kUserTimeoutMs = 60000;

sockaddr_storage boundAddress(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        address = {};
    return address;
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

void tuneAccepted(int fd)
{
    const int on = 1;
    // Relayed chunks go out as they are sent: Nagle's wait for an ACK before
    // sending a small segment only adds latency to a chat.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

} // namespace

TServerWinSocket::TServerWinSocket(QObject *parent)
    : QObject(parent), poller_(this), flow_(poller_, this), pacing_(poller_, flow_, this),
      acceptResume_(new QTimer(this))
{
    acceptResume_->setSingleShot(true);
    acceptResume_->setInterval(kAcceptPauseMs);
    connect(acceptResume_, &QTimer::timeout, this, &TServerWinSocket::resumeAccepting);
    poller_.whenIdle = [this] {
        if (releaseWanted_)
            scheduleRelease();
    };
}

TServerWinSocket::~TServerWinSocket()
{
    Close();
}

void TServerWinSocket::Listen(const QString &address, quint16 port)
{
    if (listening())
        throw ESocketError("Can't listen on an open socket");
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!endpointFor(address, port, local, localLength))
        throw ESocketError::fromErrno(EINVAL, "bind");
    SocketDescriptor socket(::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        throw ESocketError("Can't create new socket");

    // Lets a restarted hub bind while its old connections sit in TIME_WAIT;
    // on Linux it does not let two listeners share the port.
    const int on = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (local.ss_family == AF_INET6) {
        // Set either way: the system's default (net.ipv6.bindv6only) may be
        // either. The any address is dual-stack; an IPv4-mapped address is
        // that IPv4 address, which an IPv6-only socket cannot bind.
        const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(local);
        const bool takesIPv4 = IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr) || IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
        const int v6only = takesIPv4 ? 0 : 1;
        setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), localLength) != 0)
        throw ESocketError::fromErrno(errno, "bind");
    // The largest queue the system allows (the kernel bounds it further by
    // net.core.somaxconn). A short queue strands clients of a connection
    // burst: their connect succeeds, and the hub never hears of them.
    if (::listen(socket.get(), SOMAXCONN) != 0)
        throw ESocketError::fromErrno(errno, "listen");
    poller_.add(socket.get(), EPOLLIN, this);
    listener_ = socket.release();
}

void TServerWinSocket::Close()
{
    while (!connections_.empty())
        connections_.pop_back();
    if (listening()) {
        poller_.remove(listener_);
        ::close(listener_);
        listener_ = -1;
    }
    acceptResume_->stop();
}

TServerClientWinSocket &TServerWinSocket::Connections(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        throw EListError::indexOutOfBounds(index);
    return *connections_[static_cast<std::size_t>(index)];
}

QString TServerWinSocket::LocalAddress() const
{
    if (!listening())
        return {};
    const sockaddr_storage address = boundAddress(listener_);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

quint16 TServerWinSocket::LocalPort() const
{
    if (!listening())
        return 0;
    const sockaddr_storage address = boundAddress(listener_);
    // sin_port and sin6_port lie at the same place.
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

void TServerWinSocket::readable(TServerClientWinSocket &client)
{
    if (flow_.paused() || std::ranges::find(reading_, &client) != reading_.end()) {
        flow_.park(client);
        return;
    }
    if (pacing_.holds(client)) {
        pacing_.park(client);
        return;
    }
    reading_.push_back(&client);
    struct Done {
        TServerWinSocket &server;
        ~Done()
        {
            server.reading_.pop_back();
            if (server.reading_.empty())
                server.flow_.resumeIfClear(); // those parked while it ran
        }
    } done{*this};
    if (readHandler_)
        readHandler_(client);
    else
        client.ReceiveText(); // nobody listens: drain so the event stops firing
}

void TServerWinSocket::queueGrew(TServerClientWinSocket &client)
{
    flow_.queueGrew(client);
}

void TServerWinSocket::queueShrank(TServerClientWinSocket &client, std::size_t sent)
{
    flow_.queueShrank(client, sent);
}

void TServerWinSocket::cutting(TServerClientWinSocket &, CutReason reason)
{
    tally_.count(reason);
}

void TServerWinSocket::closed(TServerClientWinSocket &client)
{
    admission_.left(client);
    flow_.forget(client);
    pacing_.forget(client);
    scheduleRelease();
}

void TServerWinSocket::scheduleRelease()
{
    releaseWanted_ = false;
    if (releasePosted_)
        return;
    releasePosted_ = true;
    QMetaObject::invokeMethod(this, &TServerWinSocket::releaseClosed, Qt::QueuedConnection);
}

void TServerWinSocket::releaseClosed()
{
    releasePosted_ = false;
    if (poller_.dispatching()) {
        releaseWanted_ = true; // whenIdle posts it again
        return;
    }
    std::erase_if(connections_, [](const auto &client) { return !client->connected(); });
}

void TServerWinSocket::onEvents(std::uint32_t)
{
    if (listening())
        acceptPending();
}

void TServerWinSocket::acceptPending()
{
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, PeerAddress::fromSocketAddress(peer));
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            pauseAccepting();
            return;
        default: // EAGAIN: the queue is empty
            return;
        }
    }
}

void TServerWinSocket::admit(int fd, const PeerAddress &peer)
{
    SocketDescriptor socket(fd);
    if (const std::optional<Refusal> refusal = admission_.judge(peer)) {
        // Reset at once: the peer learns it is not admitted, and the hub
        // keeps no state (no TIME_WAIT) for it.
        tally_.count(*refusal);
        socket.resetOnClose();
        return;
    }
    tuneAccepted(fd);
    try {
        ConnectionOwner &owner = *this;
        auto client = std::make_unique<TServerClientWinSocket>(std::move(socket), poller_, owner);
        // Either failure below releases the client, and its close undoes
        // whatever admitted() counted.
        admission_.admitted(*client, peer);
        connections_.push_back(std::move(client));
    } catch (const std::exception &) {
        // Out of memory, or the kernel would not watch it: this client is
        // dropped (its descriptor closed), the others are unaffected.
    }
}

void TServerWinSocket::pauseAccepting()
{
    // The pending connections wait in the kernel's queue meanwhile; clients
    // already connected go on being served. Should the kernel refuse even
    // this, the listener stays readable and the next pass tries again.
    (void)poller_.modify(listener_, 0, this);
    acceptResume_->start();
}

void TServerWinSocket::resumeAccepting()
{
    if (listening() && !poller_.modify(listener_, EPOLLIN, this))
        acceptResume_->start(); // tried again later
}
