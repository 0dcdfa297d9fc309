#include "TServerWinSocket.h"

#include "ESocketError.h"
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

// Accepts per readiness event: enough to empty a short listen queue, few
// enough that a connection storm cannot starve the clients already served.
constexpr int kAcceptsPerEvent = 64;

sockaddr_in boundAddress(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        address = {};
    return address;
}

} // namespace

TServerWinSocket::TServerWinSocket(QObject *parent)
    : QObject(parent), poller_(this), acceptResume_(new QTimer(this))
{
    acceptResume_->setSingleShot(true);
    acceptResume_->setInterval(kAcceptPauseMs);
    connect(acceptResume_, &QTimer::timeout, this, [this] {
        if (listening())
            poller_.modify(listenFd_, EPOLLIN, this);
    });
}

TServerWinSocket::~TServerWinSocket()
{
    Close();
}

void TServerWinSocket::Listen(const QString &address, quint16 port)
{
    if (listening())
        throw ESocketError("Can't listen on an open socket");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError("Can't create new socket");

    auto fail = [fd](const char *api) {
        const int error = errno;
        ::close(fd);
        return ESocketError::fromErrno(error, api);
    };
    // Lets a restarted hub bind while its old connections sit in TIME_WAIT;
    // on Linux it does not let two listeners share the port.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr) != 1) {
        errno = EINVAL;
        throw fail("bind");
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        throw fail("bind");
    if (::listen(fd, kListenQueue) != 0)
        throw fail("listen");
    poller_.add(fd, EPOLLIN, this);
    listenFd_ = fd;
}

void TServerWinSocket::Close()
{
    while (!connections_.empty())
        connections_.pop_back();
    if (listening()) {
        poller_.remove(listenFd_);
        ::close(listenFd_);
        listenFd_ = -1;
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
    const sockaddr_in address = boundAddress(listenFd_);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

quint16 TServerWinSocket::LocalPort() const
{
    return listening() ? ntohs(boundAddress(listenFd_).sin_port) : 0;
}

void TServerWinSocket::clientRead(TServerClientWinSocket &client)
{
    if (readHandler_)
        readHandler_(client);
    else
        client.ReceiveText(); // nobody listens: drain so the event stops firing
}

void TServerWinSocket::scheduleRelease()
{
    if (releasePosted_)
        return;
    releasePosted_ = true;
    QMetaObject::invokeMethod(this, &TServerWinSocket::releaseClosed, Qt::QueuedConnection);
}

void TServerWinSocket::releaseClosed()
{
    releasePosted_ = false;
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
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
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
        // Relayed chunks go out as they are sent: Nagle's wait for an ACK
        // before sending a small segment only adds latency to a chat.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            connections_.push_back(std::make_unique<TServerClientWinSocket>(fd, *this));
        } catch (const ESocketError &) {
            // The kernel would not watch it (out of memory): the client is
            // dropped, the others are unaffected.
        }
    }
}

void TServerWinSocket::pauseAccepting()
{
    // The pending connections wait in the kernel's queue meanwhile; clients
    // already connected go on being served.
    poller_.modify(listenFd_, 0, this);
    acceptResume_->start();
}
