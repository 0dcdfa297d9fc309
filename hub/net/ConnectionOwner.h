#pragma once

#include "ConnectionTally.h"
#include "Replay.h"
#include "SocketDescriptor.h"

#include <QByteArray>

#include <cstddef>
#include <optional>

class EventPoller;
class FramedBatch;
class TServerClientWinSocket;

// What a connection tells the owner that serves it. Kept apart from the
// server's public face, which is the component's (the list, the address).
//
// An owner serves its connections on one thread: every call of the first
// group comes from it. A remote() owner's thread is not the room's, which
// decides for every connection (reads the room's chunks, holds, cuts): the
// connection's room-side calls then go through the second group, on the
// room's thread, and no state of the connection is shared but what says so.
class ConnectionOwner {
public:
    // The poller that watches the owner's connections.
    virtual EventPoller &poller() = 0;
    // Bytes wait on the connection. The owner reads them through the
    // program's handler now, or holds the connection's reading (ReadHold.h)
    // and gives it back when it may read again.
    virtual void readable(TServerClientWinSocket &client) = 0;
    // Output went into the queue (it was empty, or it grew).
    virtual void queueGrew(TServerClientWinSocket &client) = 0;
    // Queued bytes reached the kernel on the socket's own readiness
    // (a flush() the owner asked for is not reported).
    virtual void queueShrank(TServerClientWinSocket &client) = 0;
    // The connection said its last word and lets its socket linger
    // (Lingerer.h); closed() follows.
    virtual void linger(SocketDescriptor socket) = 0;
    // The connection is about to be reset for `reason`; closed() follows.
    virtual void cutting(TServerClientWinSocket &client, CutReason reason) = 0;
    // The socket is closed; the object is to be released later.
    virtual void closed(TServerClientWinSocket &client) = 0;
    // Whether a step of the client's opening handshake may be taken now; the
    // owner bounds the handshake work of one pass, so that a flood of
    // handshakes does not hold the relay. A client refused waits in line for
    // its takeHandshakeTurn(), in order.
    virtual bool mayHandshake(TServerClientWinSocket &client) = 0;
    // The handshake failed; the connection is closed and closed() follows.
    virtual void handshakeFailed(TServerClientWinSocket &client) = 0;
    // The handshake is done and the transport asks for a replay: the room
    // hands the client its cut (TServerClientWinSocket::replay()) when the
    // pacing gives it its turn, or never, should it close first.
    virtual void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) = 0;
    // The transport holds input it has read that no readiness event will
    // report: the owner reads the client again on a later pass.
    virtual void inputHeld(TServerClientWinSocket &client) = 0;
    // This pass's framed messages, which the owner keeps for its clients.
    virtual FramedBatch &framedBatch() = 0;
    // The client takes its messages from this pass's batch, to go in one
    // send once the pass's relays are done: the owner calls its
    // flushCorked() soon, from the loop, then begins a new batch.
    virtual void flushLater(TServerClientWinSocket &client) = 0;

    // Whether the owner's thread is another than the room's.
    virtual bool remote() const = 0;
    // On the room's thread, for a remote owner's connection: the next of
    // the chunks its thread read and handed over (empty when none waits),
    // and its first byte.
    virtual QByteArray takeArrival(TServerClientWinSocket &client) = 0;
    virtual std::optional<char> firstArrival(const TServerClientWinSocket &client) const = 0;
    // The room gave back the last hold on the client's reading.
    virtual void readingReleased(TServerClientWinSocket &client) = 0;
    // The room asks that the client be reset for `reason`, or closed in order.
    virtual void requestCut(TServerClientWinSocket &client, CutReason reason) = 0;
    virtual void requestClose(TServerClientWinSocket &client) = 0;

protected:
    ~ConnectionOwner() = default;
};
