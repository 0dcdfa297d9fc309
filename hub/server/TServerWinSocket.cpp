#include "TServerWinSocket.h"

#include "AddressRange.h"
#include "EListError.h"
#include "ESocketError.h"
#include "Listener.h"
#include "PlainTcpTransport.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per readiness event: enough to empty a burst quickly, few enough
// that a connection storm cannot starve the clients already served.
constexpr int kAcceptsPerEvent = 64;

} // namespace

TServerWinSocket::TServerWinSocket(QObject *parent)
    : QObject(parent), acceptResume_(new QTimer(this))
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
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, this);
    listener_ = std::move(socket);
}

void TServerWinSocket::Close()
{
    for (auto client = connections_.rbegin(); client != connections_.rend(); ++client)
        (*client)->Close();
    if (!poller_.dispatching())
        connections_.clear();
    if (listening()) {
        poller_.remove(listener_.get());
        listener_.reset();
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
    return listening() ? addressText(boundAddress(listener_.get())) : QString();
}

quint16 TServerWinSocket::LocalPort() const
{
    return listening() ? portOf(boundAddress(listener_.get())) : 0;
}

void TServerWinSocket::readable(TServerClientWinSocket &client)
{
    if (std::ranges::find(reading_, &client) != reading_.end()) {
        client.hold(ReadHold::Nesting);
        return;
    }
    if (!policies_.mayRead(client))
        return;
    reading_.push_back(&client);
    struct Done {
        TServerWinSocket &server;
        TServerClientWinSocket &client;
        ~Done()
        {
            server.reading_.pop_back();
            client.release(ReadHold::Nesting); // asked again while it ran
        }
    } done{*this, client};
    if (readHandler_)
        readHandler_(client);
    else
        client.ReceiveText(); // nobody listens: drain so the event stops firing
}

void TServerWinSocket::closed(TServerClientWinSocket &client)
{
    policies_.closed(client);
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
        SocketDescriptor socket(::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket) {
            admit(std::move(socket), PeerAddress::fromSocketAddress(peer));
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

void TServerWinSocket::admit(SocketDescriptor socket, const PeerAddress &peer)
{
    if (policies_.judge(peer)) {
        // Reset at once: the peer learns it is not admitted, and the hub
        // keeps no state (no TIME_WAIT) for it.
        socket.resetOnClose();
        return;
    }
    // A client whose vanishing TCP would not report is not taken in; the
    // kernel refuses these options only when it is out of memory.
    if (!tuneAccepted(socket.get()))
        return;
    try {
        ConnectionOwner &owner = *this;
        auto client = std::make_unique<TServerClientWinSocket>(std::move(socket), PlainTcpTransport::shared(), owner);
        // Either failure below releases the client, and its close undoes
        // whatever admitted() counted.
        policies_.admitted(*client, peer);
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
    (void)poller_.modify(listener_.get(), 0, this);
    acceptResume_->start();
}

void TServerWinSocket::resumeAccepting()
{
    if (listening() && !poller_.modify(listener_.get(), EPOLLIN, this))
        acceptResume_->start(); // tried again later
}
