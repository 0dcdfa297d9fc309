#pragma once

#include "AdmissionControl.h"
#include "ConnectionOwner.h"
#include "CostPacing.h"
#include "ConnectionTally.h"
#include "EventPoller.h"
#include "FlowControl.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TServerClientWinSocket;
class QTimer;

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

    using ReadHandler = std::function<void(TServerClientWinSocket &)>;

    explicit TServerWinSocket(QObject *parent = nullptr);
    ~TServerWinSocket() override;

    // Opens the endpoint: TCP over IPv4 or IPv6 as the address is written,
    // SO_REUSEADDR, the system's largest listen queue. The IPv6 any address
    // (::) takes IPv4 peers too, as ::ffff:a.b.c.d; an IPv4-mapped address
    // is that IPv4 address; any other IPv6 address takes IPv6 peers only.
    // Raises ESocketError; on failure the socket is closed again.
    void Listen(const QString &address, quint16 port);
    // Releases every connection, last first, then closes the listener.
    void Close();
    bool listening() const { return listener_ >= 0; }

    int ActiveConnections() const { return static_cast<int>(connections_.size()); }
    // Raises EListError outside [0, ActiveConnections()).
    TServerClientWinSocket &Connections(int index) const;
    // The system's text form (inet_ntop) of the bound address: dotted
    // decimal, or IPv6 such as "::"; empty without a socket.
    QString LocalAddress() const;
    quint16 LocalPort() const;

    void setReadHandler(ReadHandler handler) { readHandler_ = std::move(handler); }
    // For connections accepted from now on.
    void setAdmission(AdmissionPolicy policy) { admission_.setPolicy(std::move(policy)); }
    // Refusals and cuts since the socket was made.
    const ConnectionTally &tally() const { return tally_; }

    // Whether the hub takes chunks now (false while flow control waits).
    bool takingChunks() const { return !flow_.paused(); }
    // `bytes` were sent or queued because of a chunk `client` sent: what
    // the pacing charges it (CostPacing.h).
    void chargeOutput(TServerClientWinSocket &client, std::size_t bytes) { pacing_.charge(client, bytes); }

private:
    void onEvents(std::uint32_t events) override;
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override;
    void queueShrank(TServerClientWinSocket &client, std::size_t sent) override;
    void cutting(TServerClientWinSocket &client, CutReason reason) override;
    void closed(TServerClientWinSocket &client) override;

    void acceptPending();
    void admit(int fd, const PeerAddress &peer);
    void pauseAccepting();
    void resumeAccepting();
    void scheduleRelease();
    void releaseClosed();

    EventPoller poller_;
    FlowControl flow_;
    CostPacing pacing_;
    AdmissionControl admission_;
    ConnectionTally tally_;
    int listener_ = -1;
    std::vector<std::unique_ptr<TServerClientWinSocket>> connections_;
    ReadHandler readHandler_;
    QTimer *acceptResume_;
    bool releasePosted_ = false;
    bool releaseWanted_ = false;
    // Clients whose read handler is running, outermost first. A handler that
    // opens a modal box has not read its data yet when the box's loop asks
    // again: such a client waits (parked) until its handler has returned.
    std::vector<TServerClientWinSocket *> reading_;
};
