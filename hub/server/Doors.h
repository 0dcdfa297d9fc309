#pragma once

#include "EventPoller.h"
#include "PageHistory.h"
#include "SocketDescriptor.h"
#include "Transport.h"
#include "WebSocketTransport.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTimer;
class TlsContext;
struct sockaddr_storage;

// The room's doors: its listening sockets (plain, TLS, web, each optional)
// and accepting from them. Every socket accepted is handed on with its peer
// and its door; who is let in is the room's to judge, and an admitted
// client's transport is its door's (transportFor).
class Doors final : public QObject {
    Q_OBJECT
public:
    // When accept fails for lack of descriptors, accepting rests this long
    // instead of spinning on a listener that stays readable.
    static constexpr int kAcceptPauseMs = 100;

    enum class Kind : std::uint8_t { Plain, Tls, Web };
    using Admit = std::function<void(SocketDescriptor socket, const sockaddr_storage &peer, Kind door)>;

    Doors(EventPoller &poller, Admit admit, QObject *parent = nullptr);
    ~Doors() override;

    // Each opens its endpoint (Listener.h says how) or raises ESocketError.
    void listenPlain(const QString &address, quint16 port);
    // `context` serves the TLS door's handshakes (and a secure web door's).
    void listenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context);
    // Over TLS when the TLS door is open (listenTls first). `origins`: pages
    // of other origins that may open a WebSocket; `hosts`: the names
    // requests may give the hub beside its addresses and localhost;
    // `pages`: the room's history, whose head a page is listed after.
    void listenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins,
                   const std::vector<QByteArray> &hosts, std::shared_ptr<const PageHistory> pages);
    // Closes every door.
    void closeAll();

    bool listeningPlain() const { return plain_.listener.valid(); }
    bool listeningTls() const { return tls_.listener.valid(); }
    bool listeningWeb() const { return web_.listener.valid(); }
    bool webIsSecure() const { return listeningWeb() && webOrigins_->secure; }
    // For handshakes from now on; sessions already made keep theirs.
    void setTlsContext(std::shared_ptr<TlsContext> context) { tlsContext_ = std::move(context); }
    // The address the doors are bound to, in the system's text form; empty
    // without one. Each door's port; 0 without it.
    QString localAddress() const;
    quint16 plainPort() const;
    quint16 tlsPort() const;
    quint16 webPort() const;
    // The transport for a client of the door.
    TransportHandle transportFor(Kind door) const;

private:
    // A listener with its own poll target, so that its accepts make
    // clients of its kind.
    struct Door final : PollTarget {
        Door(Doors &owner, Kind doorKind) : doors(owner), kind(doorKind) {}
        void onEvents(std::uint32_t) override { doors.acceptPending(*this); }
        Doors &doors;
        Kind kind;
        SocketDescriptor listener;
    };

    void open(Door &door, const QString &address, quint16 port);
    void acceptPending(const Door &door);
    void pauseAccepting();
    void resumeAccepting();

    EventPoller &poller_;
    Admit admit_;
    QTimer *acceptResume_;
    Door plain_{*this, Kind::Plain};
    Door tls_{*this, Kind::Tls};
    Door web_{*this, Kind::Web};
    std::shared_ptr<TlsContext> tlsContext_;
    std::shared_ptr<const WebOrigins> webOrigins_;
    std::shared_ptr<const PageHistory> pages_;
};
