#pragma once

#include "ConnectionTally.h"
#include "Replay.h"
#include "SocketDescriptor.h"

class ConnectionRoom;
class EventPoller;
class PassBatch;
class TServerClientWinSocket;

// What a connection tells the owner that serves it. Kept apart from the
// server's public face, which is the component's (the list, the address).
//
// An owner serves its connections on one thread: every call comes from it.
// When that thread is not the room's (an I/O thread), the room, which
// decides for every connection (reads the room's chunks, holds, cuts), is
// a ConnectionRoom the connection's room-side calls go to, on the room's
// thread, and no state of the connection is shared but what says so.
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
    // The socket is closed; the object is to be freed later.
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
    // This pass's chunks, which the owner keeps for its clients: one batch
    // for those whose transport frames messages, one for byte streams.
    virtual PassBatch &batch(bool framed) = 0;
    // The client takes its chunks from this pass's batch, to go in one send
    // once the pass's relays are done: the owner calls its flushCorked() at
    // the pass's end (or soon, from the loop), then begins new batches.
    virtual void flushLater(TServerClientWinSocket &client) = 0;

    // The room that decides for the owner's connections when the owner's
    // thread is another (an I/O thread): they ask it directly, on the room's
    // thread. Null when the owner's thread is the room's.
    ConnectionRoom *room() const { return room_; }

protected:
    explicit ConnectionOwner(ConnectionRoom *room) : room_(room) {}
    ~ConnectionOwner() = default;

private:
    ConnectionRoom *const room_;
};
