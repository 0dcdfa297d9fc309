/*
 * Opens up to three listening sockets, registers each with the poller under its own Door, and
 * passes what they accept to the admit_ callback. When descriptors or memory run out, all doors
 * pause together and a single-shot timer resumes them. The listen calls also store what
 * transportFor later builds a client's transport from, so a door's listen call comes before its
 * transports. The TLS door has to open before the web door, which settles at its own opening
 * whether it is secure.
 */
#include "Doors.h"

#include "ESocketError.h"
#include "Listener.h"
#include "PlainTcpTransport.h"
#include "TlsContext.h"
#include "TlsTransport.h"

#include <QTimer>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per readiness event: enough to empty a burst quickly, few enough
// that a connection storm cannot starve the clients already served.
constexpr int kAcceptsPerEvent = 64;

} // namespace

Doors::Doors(EventPoller &poller, Admit admit, QObject *parent)
    : QObject(parent), poller_(poller), admit_(std::move(admit)), acceptResume_(new QTimer(this))
{
    acceptResume_->setSingleShot(true);
    acceptResume_->setInterval(kAcceptPauseMs);
    connect(acceptResume_, &QTimer::timeout, this, &Doors::resumeAccepting);
}

Doors::~Doors() = default;

void Doors::open(Door &door, const QString &address, quint16 port)
{
    if (door.listener.valid())
        throw ESocketError("Can't listen on an open socket");
    // The door takes the socket only once the poller has it, so an exception from either step
    // leaves the door without a listener.
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, &door);
    door.listener = std::move(socket);
}

void Doors::listenPlain(const QString &address, quint16 port)
{
    open(plain_, address, port);
}

void Doors::listenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context)
{
    open(tls_, address, port);
    tlsContext_ = std::move(context);
}

void Doors::listenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins,
                      const std::vector<QByteArray> &hosts, std::shared_ptr<const PageHistory> pages)
{
    open(web_, address, port);
    // Built before the next line moves origins away, since it reads them too.
    WebHosts names(hosts, origins);
    // Whether the web door is secure is fixed here: opening or closing the TLS door later does not
    // change it.
    webOrigins_ = std::make_shared<const WebOrigins>(WebOrigins{listeningTls(), std::move(origins), std::move(names)});
    pages_ = std::move(pages);
}

void Doors::closeAll()
{
    for (Door *door : {&plain_, &tls_, &web_}) {
        if (door->listener.valid()) {
            // Removed while the descriptor is still open; once closed, its number could belong to
            // another socket.
            poller_.remove(door->listener.get());
            door->listener.reset();
        }
    }
    acceptResume_->stop();
}

QString Doors::localAddress() const
{
    // The first open door answers, in the order plain, TLS, web, even if the others were given
    // another address.
    for (const Door *door : {&plain_, &tls_, &web_}) {
        if (door->listener.valid())
            return addressText(boundAddress(door->listener.get()));
    }
    return {};
}

quint16 Doors::plainPort() const
{
    // Asked of the socket itself, so a door opened on port 0 reports the port the kernel picked.
    return listeningPlain() ? portOf(boundAddress(plain_.listener.get())) : 0;
}

quint16 Doors::tlsPort() const
{
    return listeningTls() ? portOf(boundAddress(tls_.listener.get())) : 0;
}

quint16 Doors::webPort() const
{
    return listeningWeb() ? portOf(boundAddress(web_.listener.get())) : 0;
}

void Doors::acceptPending(const Door &door)
{
    // The listener is tested on every turn, so the loop ends if admit_ closes the doors.
    for (int i = 0; i < kAcceptsPerEvent && door.listener.valid(); ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        SocketDescriptor socket(::accept4(door.listener.get(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket) {
            admit_(std::move(socket), peer, door.kind);
            continue;
        }
        switch (errno) {
        // These spoil one call or one connection, not the listener, so the loop goes on; each
        // still uses up one of the 64 turns.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        // The connection stays queued, so trying again at once would fail the same way.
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

TransportHandle Doors::transportFor(Kind door) const
{
    switch (door) {
    case Kind::Tls:
        return TlsTransport::make(tlsContext_);
    case Kind::Web:
        // The WebSocket layer sits on TLS or plain TCP, as listenWeb settled; both webOrigins_ and
        // pages_ come from that call.
        return WebSocketTransport::make(webOrigins_->secure ? TlsTransport::make(tlsContext_)
                                                            : PlainTcpTransport::shared(),
                                        webOrigins_, pages_->head());
    case Kind::Plain:
        break;
    }
    return PlainTcpTransport::shared();
}

void Doors::pauseAccepting()
{
    // The pending connections wait in the kernel's queue meanwhile; clients
    // already connected go on being served. Should the kernel refuse even
    // this, the listener stays readable and the next pass tries again.
    for (Door *door : {&plain_, &tls_, &web_}) {
        // With an empty event mask the listener stays registered but no longer reports waiting
        // connections.
        if (door->listener.valid())
            (void)poller_.modify(door->listener.get(), 0, door);
    }
    acceptResume_->start();
}

void Doors::resumeAccepting()
{
    bool resumed = true;
    for (Door *door : {&plain_, &tls_, &web_}) {
        // modify comes before resumed in the condition, so every open door is tried even after one
        // has failed.
        if (door->listener.valid())
            resumed = poller_.modify(door->listener.get(), EPOLLIN, door) && resumed;
    }
    if (!resumed)
        acceptResume_->start(); // tried again later
}
