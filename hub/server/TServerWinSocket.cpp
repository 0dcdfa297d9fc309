#include "TServerWinSocket.h"

#include "AddressRange.h"
#include "EListError.h"
#include "ESocketError.h"
#include "Listener.h"
#include "PlainTcpTransport.h"
#include "TServerClientWinSocket.h"
#include "TlsContext.h"
#include "TlsTransport.h"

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
    : QObject(parent), acceptResume_(new QTimer(this)), probes_(new QTimer(this)), handshakeChecks_(new QTimer(this))
{
    probes_->setInterval(kProbeInterval);
    connect(probes_, &QTimer::timeout, this, &TServerWinSocket::probeClients);
    acceptResume_->setSingleShot(true);
    acceptResume_->setInterval(kAcceptPauseMs);
    connect(acceptResume_, &QTimer::timeout, this, &TServerWinSocket::resumeAccepting);
    handshakeChecks_->setInterval(std::chrono::seconds(1));
    connect(handshakeChecks_, &QTimer::timeout, this, &TServerWinSocket::checkHandshakes);
    poller_.whenIdle = [this] {
        handshakeSteps_ = 0;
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
    if (listeningPlain())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, this);
    listener_ = std::move(socket);
}

void TServerWinSocket::ListenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context)
{
    if (listeningTls())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, &tlsDoor_);
    tlsDoor_.listener = std::move(socket);
    tlsContext_ = std::move(context);
}

quint16 TServerWinSocket::TlsPort() const
{
    return listeningTls() ? portOf(boundAddress(tlsDoor_.listener.get())) : 0;
}

void TServerWinSocket::ListenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins)
{
    if (listeningWeb())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, &webDoor_);
    webDoor_.listener = std::move(socket);
    webOrigins_ = std::make_shared<const WebOrigins>(WebOrigins{listeningTls(), std::move(origins)});
    probes_->start();
}

quint16 TServerWinSocket::WebPort() const
{
    return listeningWeb() ? portOf(boundAddress(webDoor_.listener.get())) : 0;
}

void TServerWinSocket::Close()
{
    for (auto client = connections_.rbegin(); client != connections_.rend(); ++client)
        (*client)->Close();
    if (!poller_.dispatching())
        connections_.clear();
    if (listeningPlain()) {
        poller_.remove(listener_.get());
        listener_.reset();
    }
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid()) {
            poller_.remove(door->listener.get());
            door->listener.reset();
        }
    }
    acceptResume_->stop();
    probes_->stop();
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
    return addressText(boundAddress(listeningPlain() ? listener_.get()
                                    : listeningTls() ? tlsDoor_.listener.get()
                                                     : webDoor_.listener.get()));
}

quint16 TServerWinSocket::LocalPort() const
{
    return listeningPlain() ? portOf(boundAddress(listener_.get())) : 0;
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
    totals_.closedBytesIn += client.figures().bytesIn;
    totals_.closedBytesOut += client.figures().bytesOut;
    handshakes_.erase(&client);
    if (client.awaitsHandshakeTurn())
        std::erase(handshakeLine_, &client);
    if (!heldInput_.empty())
        std::erase(heldInput_, &client);
    if (!corked_.empty())
        std::erase(corked_, &client);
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
    if (listeningPlain())
        acceptPending(listener_.get(), DoorKind::Plain);
}

void TServerWinSocket::acceptPending(int listener, DoorKind kind)
{
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        SocketDescriptor socket(
            ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket) {
            admit(std::move(socket), PeerAddress::fromSocketAddress(peer), kind);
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

void TServerWinSocket::admit(SocketDescriptor socket, const PeerAddress &peer, DoorKind kind)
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
        auto client = std::make_unique<TServerClientWinSocket>(std::move(socket), transportFor(kind), owner);
        // Either failure below releases the client, and its close undoes
        // whatever admitted() counted.
        policies_.admitted(*client, peer);
        client->setId(nextId_++);
        ++totals_.accepted;
        if (client->handshaking()) {
            handshakes_.emplace(client.get(), poller_.now());
            if (!handshakeChecks_->isActive())
                handshakeChecks_->start();
        }
        connections_.push_back(std::move(client));
    } catch (const std::exception &) {
        // Out of memory, or the kernel would not watch it: this client is
        // dropped (its descriptor closed), the others are unaffected.
    }
}

TransportHandle TServerWinSocket::transportFor(DoorKind kind) const
{
    switch (kind) {
    case DoorKind::Tls:
        return TlsTransport::make(tlsContext_);
    case DoorKind::Web:
        return WebSocketTransport::make(webOrigins_->secure ? TlsTransport::make(tlsContext_)
                                                            : PlainTcpTransport::shared(),
                                        webOrigins_);
    case DoorKind::Plain:
        break;
    }
    return PlainTcpTransport::shared();
}

void TServerWinSocket::pauseAccepting()
{
    // The pending connections wait in the kernel's queue meanwhile; clients
    // already connected go on being served. Should the kernel refuse even
    // this, the listener stays readable and the next pass tries again.
    if (listeningPlain())
        (void)poller_.modify(listener_.get(), 0, this);
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid())
            (void)poller_.modify(door->listener.get(), 0, door);
    }
    acceptResume_->start();
}

void TServerWinSocket::resumeAccepting()
{
    const bool plain = !listeningPlain() || poller_.modify(listener_.get(), EPOLLIN, this);
    bool doors = true;
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid())
            doors = poller_.modify(door->listener.get(), EPOLLIN, door) && doors;
    }
    if (!plain || !doors)
        acceptResume_->start(); // tried again later
}

bool TServerWinSocket::mayHandshake(TServerClientWinSocket &client)
{
    if (handshakeLine_.empty() && handshakeSteps_ < kHandshakesPerPass) {
        ++handshakeSteps_;
        return true;
    }
    handshakeLine_.push_back(&client);
    if (!turnsPosted_) {
        turnsPosted_ = true;
        QMetaObject::invokeMethod(this, &TServerWinSocket::takeHandshakeTurns, Qt::QueuedConnection);
    }
    return false;
}

// One pass's worth of waiting handshakes, then the loop's other work (the
// room's readiness, the window) before the next pass's worth.
void TServerWinSocket::takeHandshakeTurns()
{
    turnsPosted_ = false;
    for (int turn = 0; turn < kHandshakesPerPass && !handshakeLine_.empty(); ++turn) {
        TServerClientWinSocket *client = handshakeLine_.front();
        handshakeLine_.pop_front();
        client->takeHandshakeTurn();
    }
    if (!handshakeLine_.empty() && !turnsPosted_) {
        turnsPosted_ = true;
        QMetaObject::invokeMethod(this, &TServerWinSocket::takeHandshakeTurns, Qt::QueuedConnection);
    }
}

// Handshakes that are done leave the list here; those past the limit are
// reset. A reset closes the connection, whose closed() erases it.
void TServerWinSocket::checkHandshakes()
{
    const EventPoller::Clock::time_point now = poller_.stamp();
    std::vector<TServerClientWinSocket *> late;
    for (auto entry = handshakes_.begin(); entry != handshakes_.end();) {
        if (!entry->first->handshaking()) {
            entry = handshakes_.erase(entry);
            continue;
        }
        if (now - entry->second >= kHandshakeLimit)
            late.push_back(entry->first);
        ++entry;
    }
    for (TServerClientWinSocket *client : late)
        client->refuseHandshake();
    if (handshakes_.empty())
        handshakeChecks_->stop();
}

void TServerWinSocket::inputHeld(TServerClientWinSocket &client)
{
    if (std::ranges::find(heldInput_, &client) == heldInput_.end())
        heldInput_.push_back(&client);
    if (!heldInputPosted_) {
        heldInputPosted_ = true;
        QMetaObject::invokeMethod(this, &TServerWinSocket::readHeldInput, Qt::QueuedConnection);
    }
}

// One read each, as a readiness event would have given it; one with more
// still held comes again after the others.
void TServerWinSocket::readHeldInput()
{
    heldInputPosted_ = false;
    std::deque<TServerClientWinSocket *> due;
    due.swap(heldInput_);
    for (TServerClientWinSocket *client : due) {
        if (client->connected() && !client->holdsReading())
            client->readHeldInput(); // one held is asked again at its release
    }
}

void TServerWinSocket::flushLater(TServerClientWinSocket &client)
{
    if (corked_.empty())
        QMetaObject::invokeMethod(this, &TServerWinSocket::flushCorked, Qt::QueuedConnection);
    corked_.push_back(&client);
}

void TServerWinSocket::flushCorked()
{
    // A flush may cut a client, whose close takes it off the list.
    while (!corked_.empty()) {
        TServerClientWinSocket *client = corked_.back();
        corked_.pop_back();
        client->flushCorked();
    }
    framedBatch_.reset();
}

void TServerWinSocket::probeClients()
{
    for (const auto &client : connections_) {
        if (!client->probe())
            client->Close();
    }
}
