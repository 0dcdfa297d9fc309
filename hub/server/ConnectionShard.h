#pragma once

#include "ConnectionOwner.h"
#include "EventPoller.h"
#include "FramedBatch.h"
#include "Lingerer.h"
#include "Mailbox.h"
#include "ShardMessages.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>

class QTimer;
class ShardRoom;
class TServerClientWinSocket;

// The clients one thread serves, and what serving them takes beyond each
// connection: the handshakes' line and deadline, input a transport holds,
// the pass's framed batch, the WebSocket probes. The room decides; the
// shard carries out its decisions on the connections, which only its
// thread touches.
//
// On the room's own thread (one thread in all) it tells the room at once.
// On an I/O thread it reads the clients it serves and hands the chunks to
// the room with everything else it has to say, a pass at a time, through
// the room's mailbox; a client that handed chunks over reads nothing more
// until the room says Resume, so the room sees every client's chunks in
// order and at most one read of each at a time.
class ConnectionShard final : public QObject, public ConnectionOwner {
    Q_OBJECT
public:
    // A handshake not done by then is reset: a stalled or slow one holds
    // a place in the room, and counts against its limits, no longer.
    static constexpr std::chrono::seconds kHandshakeLimit{10};
    // Handshake steps taken in one pass of the poller, at most: each may
    // cost a signature (about 1 ms with RSA 2048, all told), and a flood of
    // handshakes must not hold the relay for more than a few.
    static constexpr int kHandshakesPerPass = 4;
    // A WebSocket client is pinged this often, and closed when it has not
    // answered the last ping.
    static constexpr std::chrono::seconds kProbeInterval{30};

    // `toRoom`: the room's mailbox when this shard's thread is not the
    // room's; null when it is.
    ConnectionShard(EventPoller &poller, ShardRoom &room, Mailbox<RoomEvent> *toRoom, QObject *parent = nullptr);
    ~ConnectionShard() override;

    // The shard's thread, from here on.

    // Serves `client` from now on: watched, its handshake timed. A client
    // the kernel will not watch is closed (and reported so).
    void adopt(TServerClientWinSocket &client);
    // Forgets the clients that are closed, before they are freed.
    void forgetClosed();
    // Sends each of `chunks` to every client served, in the order adopted.
    void deliver(const std::vector<QByteArray> &chunks);
    // Closes every client, last adopted first.
    void closeAll();
    // The commands of a room on another thread, in its order.
    void carryOut(std::vector<ShardCommand> &commands);
    // The poller's pass is over: a new handshake budget, and what the pass
    // has to tell the room goes to it.
    void passDone();

    EventPoller &poller() override { return poller_; }

private:
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override;
    void queueShrank(TServerClientWinSocket &client) override;
    void linger(SocketDescriptor socket) override;
    void cutting(TServerClientWinSocket &client, CutReason reason) override;
    void closed(TServerClientWinSocket &client) override;
    bool mayHandshake(TServerClientWinSocket &client) override;
    void handshakeFailed(TServerClientWinSocket &client) override;
    void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) override;
    void inputHeld(TServerClientWinSocket &client) override;
    FramedBatch &framedBatch() override { return framedBatch_; }
    void flushLater(TServerClientWinSocket &client) override;

    bool remote() const override { return toRoom_ != nullptr; }
    QByteArray takeArrival(TServerClientWinSocket &client) override;
    std::optional<char> firstArrival(const TServerClientWinSocket &client) const override;
    void readingReleased(TServerClientWinSocket &client) override;
    void requestCut(TServerClientWinSocket &client, CutReason reason) override;
    void requestClose(TServerClientWinSocket &client) override;

    void tell(RoomEvent event);
    void noteMove(TServerClientWinSocket &client, std::uint8_t move);
    void sendLater();
    void sendToRoom();
    void checkHandshakes();
    void takeHandshakeTurns();
    void readHeldInput();
    void flushCorked();
    void flushBehind();
    void probeClients();
    void sweepLingering();

    EventPoller &poller_;
    ShardRoom &room_;
    Mailbox<RoomEvent> *toRoom_;
    // In the order adopted; a closed client stays until it is forgotten.
    std::vector<TServerClientWinSocket *> members_;
    // What this pass has to tell a room on another thread, and the clients
    // whose queue moved (their owner marks say how).
    std::vector<RoomEvent> outbox_;
    std::vector<TServerClientWinSocket *> moved_;
    bool sendPosted_ = false;
    // Clients whose transport holds input no readiness event reports, to
    // be read on a later pass, in order; each marked while it is here. One
    // that closed stays until forgetClosed().
    std::deque<TServerClientWinSocket *> heldInput_;
    bool heldInputPosted_ = false;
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
    QTimer *probes_;
    // Sockets closed after a last word, until their peers have read it.
    Lingerer lingerer_;
    QTimer *lingerSweeps_;
    // On an I/O thread: flushes the queues of clients behind, as the room's
    // flow checks do for a shard on its own thread (FlowControl::clientsBehind).
    QTimer *behindFlushes_;
};
