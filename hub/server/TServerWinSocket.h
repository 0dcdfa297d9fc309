#pragma once

#include "ConnectionOwner.h"
#include "ConnectionTally.h"
#include "EventPoller.h"
#include "FramedBatch.h"
#include "RoomPolicies.h"
#include "SocketDescriptor.h"
#include "Transport.h"
#include "WebSocketTransport.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class TlsContext;
class TServerClientWinSocket;
class QTimer;
struct PeerAddress;

// The listening socket and its connection list, kept in order of acceptance
// and read by count and 0-based index. A closed connection stays listed, not
// connected, until the posted release sweep removes it, so a loop over the
// list never sees it change under it. The sweep never runs while an event
// batch is being handled (a modal box inside a handler runs nested batches):
// those still hold pointers to the connections.
//
// A connection the admission policy refuses is reset as soon as it is
// accepted, never read and never listed; only the tally remembers it.
class TServerWinSocket final : public QObject, public PollTarget, private ConnectionOwner {
    Q_OBJECT
public:
    // When accept fails for lack of descriptors, accepting rests this long
    // instead of spinning on a listener that stays readable.
    static constexpr int kAcceptPauseMs = 100;
    // A TLS handshake not done by then is reset: a stalled or slow one holds
    // a place in the room, and counts against its limits, no longer.
    static constexpr std::chrono::seconds kHandshakeLimit{10};
    // Handshake steps taken in one pass of the poller, at most: each may
    // cost a signature (about 1 ms with RSA 2048, all told), and a flood of
    // handshakes must not hold the relay for more than a few.
    static constexpr int kHandshakesPerPass = 4;

    using ReadHandler = std::function<void(TServerClientWinSocket &)>;

    explicit TServerWinSocket(QObject *parent = nullptr);
    ~TServerWinSocket() override;

    // Opens the plain endpoint (Listener.h says how). Raises ESocketError;
    // on failure the socket is closed again.
    void Listen(const QString &address, quint16 port);
    // Closes every connection, last first, then the listeners. The
    // connections are released at once, or, while an event batch still
    // holds them, by the release sweep after it.
    void Close();
    // Whether any endpoint is open; either may be alone.
    bool listening() const { return listeningPlain() || listeningTls() || listeningWeb(); }
    bool listeningPlain() const { return listener_.valid(); }
    // A second endpoint for TLS clients, who join the same list under the
    // same rules; `context` serves its handshakes. Raises ESocketError.
    void ListenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context);
    bool listeningTls() const { return tlsDoor_.listener.valid(); }
    // For handshakes from now on; sessions already made keep theirs.
    void setTlsContext(std::shared_ptr<TlsContext> context) { tlsContext_ = std::move(context); }
    quint16 TlsPort() const;
    // An endpoint for browsers: HTTP for the page, then WebSocket clients
    // in the same list under the same rules; over TLS when a TLS endpoint
    // is open (ListenTls first). `origins`: pages of other origins that may
    // open a WebSocket. Raises ESocketError.
    void ListenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins);
    bool listeningWeb() const { return webDoor_.listener.valid(); }
    bool webIsSecure() const { return listeningWeb() && webOrigins_->secure; }
    quint16 WebPort() const;
    // A WebSocket client is pinged this often, and closed when it has not
    // answered the last ping.
    static constexpr std::chrono::seconds kProbeInterval{30};

    int ActiveConnections() const { return static_cast<int>(connections_.size()); }
    // Raises EListError outside [0, ActiveConnections()).
    TServerClientWinSocket &Connections(int index) const;
    // The system's text form (inet_ntop) of the address the endpoints are
    // bound to: dotted decimal, or IPv6 such as "::"; empty without one.
    QString LocalAddress() const;
    // The plain endpoint's port; 0 without one.
    quint16 LocalPort() const;

    void setReadHandler(ReadHandler handler) { readHandler_ = std::move(handler); }
    // For connections accepted from now on.
    void setAdmission(AdmissionPolicy policy) { policies_.setAdmission(std::move(policy)); }
    const AdmissionPolicy &admission() const { return policies_.admission(); }

    // Since the hub started, for its metrics: connections accepted (and
    // admitted), the bytes of connections that have closed, and the relay's
    // chunks in, chunks handed to the list's connections, history replies.
    struct Totals {
        std::uint64_t accepted = 0;
        std::uint64_t closedBytesIn = 0;
        std::uint64_t closedBytesOut = 0;
        std::uint64_t chunksIn = 0;
        std::uint64_t chunksOut = 0;
        std::uint64_t historyReplies = 0;
    };
    const Totals &totals() const { return totals_; }
    // The relay took `chunk` from a client and handed what it made to every
    // connection in the list.
    void countRelay(const QByteArray &chunk, bool history)
    {
        if (chunk.isEmpty())
            return;
        ++totals_.chunksIn;
        totals_.chunksOut += std::uint64_t(ActiveConnections());
        totals_.historyReplies += history ? 1 : 0;
    }
    std::size_t memoryInUse() const { return policies_.memoryInUse(); }
    EventPoller::Clock::duration busyTime() const { return poller_.busyTime(); }
    // Refusals and cuts since the socket was made.
    const ConnectionTally &tally() const { return policies_.tally(); }

    // Whether the hub takes chunks from everyone now (false while flow
    // control waits: then only light clients are read).
    bool takingChunks() const { return policies_.takingChunks(); }
    // `bytes` were sent or queued because of a chunk `client` sent: what
    // the pacing charges it (CostPacing.h).
    void chargeOutput(TServerClientWinSocket &client, std::size_t bytes) { policies_.charge(client, bytes); }
    // Relaying a history reply took the thread `time`.
    void chargeHistory(EventPoller::Clock::duration time) { policies_.chargeHistory(time); }

private:
    void onEvents(std::uint32_t events) override;
    EventPoller &poller() override { return poller_; }
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override { policies_.queueGrew(client); }
    void queueShrank(TServerClientWinSocket &client) override { policies_.queueShrank(client); }
    void cutting(TServerClientWinSocket &, CutReason reason) override { policies_.cutting(reason); }
    void closed(TServerClientWinSocket &client) override;
    bool mayHandshake(TServerClientWinSocket &client) override;
    void handshakeFailed(TServerClientWinSocket &) override { policies_.refused(Refusal::Handshake); }

    void inputHeld(TServerClientWinSocket &client) override;
    void flushLater(TServerClientWinSocket &client) override;
    FramedBatch &framedBatch() override { return framedBatch_; }

    // Which transport a listener's connections get.
    enum class DoorKind : std::uint8_t { Plain, Tls, Web };
    // A listener beside the plain one: its own target, so that its accepts
    // make clients of its kind.
    struct Door final : PollTarget {
        Door(TServerWinSocket &owner, DoorKind doorKind) : server(owner), kind(doorKind) {}
        void onEvents(std::uint32_t) override { server.acceptPending(listener.get(), kind); }
        TServerWinSocket &server;
        DoorKind kind;
        SocketDescriptor listener;
    };

    void acceptPending(int listener, DoorKind kind);
    void admit(SocketDescriptor socket, const PeerAddress &peer, DoorKind kind);
    TransportHandle transportFor(DoorKind kind) const;
    void checkHandshakes();
    void takeHandshakeTurns();
    void readHeldInput();
    void flushCorked();
    void probeClients();
    void pauseAccepting();
    void resumeAccepting();
    void scheduleRelease();
    void releaseClosed();

    EventPoller poller_;
    RoomPolicies policies_{poller_};
    SocketDescriptor listener_;
    std::vector<std::unique_ptr<TServerClientWinSocket>> connections_;
    ReadHandler readHandler_;
    QTimer *acceptResume_;
    Door tlsDoor_{*this, DoorKind::Tls};
    Door webDoor_{*this, DoorKind::Web};
    std::shared_ptr<TlsContext> tlsContext_;
    std::shared_ptr<const WebOrigins> webOrigins_;
    QTimer *probes_;
    // Clients whose transport holds input no readiness event reports, to
    // be read on a later pass, in order.
    std::deque<TServerClientWinSocket *> heldInput_;
    bool heldInputPosted_ = false;
    // The number the next connection is known by in the operator's list.
    std::uint64_t nextId_ = 1;
    Totals totals_;
    // Clients with messages queued in this pass, to be sent at its end.
    std::vector<TServerClientWinSocket *> corked_;
    FramedBatch framedBatch_;
    // Connections still in their handshake, and when it began.
    std::unordered_map<TServerClientWinSocket *, EventPoller::Clock::time_point> handshakes_;
    QTimer *handshakeChecks_;
    // Steps taken in this pass, and the handshakes waiting for a turn in
    // the passes to come, first come first.
    int handshakeSteps_ = 0;
    std::deque<TServerClientWinSocket *> handshakeLine_;
    bool turnsPosted_ = false;
    bool releasePosted_ = false;
    bool releaseWanted_ = false;
    // Clients whose read handler is running, outermost first. A handler that
    // opens a modal box has not read its data yet when the box's loop asks
    // again: such a client's reading is held until its handler has returned.
    std::vector<TServerClientWinSocket *> reading_;
};
