#pragma once

#include "ConnectionOwner.h"
#include "EventPoller.h"
#include "PassBatch.h"
#include "Lingerer.h"
#include "PostOnce.h"

#include <QObject>

#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

class QTimer;
class TServerClientWinSocket;

// The clients one thread serves, and what serving them takes beyond each
// connection: the handshakes' line and deadline, input a transport holds,
// the pass's batches, the WebSocket probes, the lingering closes. The
// room decides; the shard carries out its decisions on the connections,
// which only its thread touches.
//
// How a shard tells the room what its connections did is its kind's:
// LocalShard (the room's own thread, one thread in all) tells it at once,
// ThreadShard (an I/O thread) a pass at a time through the room's mailbox.
class ConnectionShard : public QObject, public ConnectionOwner {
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
    // A pass's batches are sent once they hold this much, or this many
    // chunks (whose places the batch keeps), before its end.
    static constexpr std::size_t kBatchBytes = 1024 * 1024;
    static constexpr std::size_t kBatchChunks = 4096;

    // The shard's thread, from here on.

    // Serves `client` from now on: watched, its handshake timed. A client
    // the kernel will not watch is closed (and reported so).
    void adopt(TServerClientWinSocket &client);
    // Forgets the clients that are closed, before they are freed.
    void forgetClosed();
    // Gives `chunk` to every client served, in the order adopted; what a
    // pass gives a client leaves in one send at its end (flushCorked).
    void deliver(const QByteArray &chunk);
    // Sends what this pass gave the clients so far, one send each, and
    // begins new batches.
    void flushCorked();
    // Closes every client, last adopted first.
    void closeAll();
    // The poller's pass is over: what it gave the clients is sent, and a
    // new handshake budget.
    virtual void passDone();

    EventPoller &poller() override { return poller_; }

protected:
    // `room`: ConnectionOwner::room().
    ConnectionShard(EventPoller &poller, ConnectionRoom *room, QObject *parent);
    ~ConnectionShard() override;

    // The shard's members, in the order adopted; a closed client stays
    // until it is forgotten.
    const std::vector<TServerClientWinSocket *> &members() const { return members_; }
    // The client closed: what the shard keeps of it is let go, and the
    // room is told as the kind tells it.
    virtual void reportClosed(TServerClientWinSocket &client) = 0;

private:
    void linger(SocketDescriptor socket) override;
    void closed(TServerClientWinSocket &client) override;
    bool mayHandshake(TServerClientWinSocket &client) override;
    void inputHeld(TServerClientWinSocket &client) override;
    PassBatch &batch(bool framed) override { return framed ? framedBatch_ : streamBatch_; }
    void flushLater(TServerClientWinSocket &client) override;

    void checkHandshakes();
    void takeHandshakeTurns();
    void readHeldInput();
    void probeClients();
    void sweepLingering();

    EventPoller &poller_;
    std::vector<TServerClientWinSocket *> members_;
    // Clients whose transport holds input no readiness event reports, to
    // be read on a later pass, in order; each marked while it is here. One
    // that closed stays until forgetClosed().
    std::deque<TServerClientWinSocket *> heldInput_;
    PostOnce heldInputReads_{this, [this] { readHeldInput(); }};
    // Clients with chunks in this pass's batches, to be sent at its end; one
    // that closed stays until forgetClosed().
    std::vector<TServerClientWinSocket *> corked_;
    PassBatch framedBatch_;
    PassBatch streamBatch_;
    PostOnce corkedFlush_{this, [this] { flushCorked(); }};
    // Connections still in their handshake, and when it began.
    std::unordered_map<TServerClientWinSocket *, EventPoller::Clock::time_point> handshakes_;
    QTimer *handshakeChecks_;
    // Steps taken in this pass, and the handshakes waiting for a turn in
    // the passes to come, first come first (one that closed stays until
    // forgetClosed(), and takes no turn).
    int handshakeSteps_ = 0;
    std::deque<TServerClientWinSocket *> handshakeLine_;
    PostOnce handshakeTurns_{this, [this] { takeHandshakeTurns(); }};
    QTimer *probes_;
    // Sockets closed after a last word, until their peers have read it.
    Lingerer lingerer_;
    QTimer *lingerSweeps_;
};
