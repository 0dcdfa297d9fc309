#pragma once

#include "Replay.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct iovec;

// What one transfer did: `bytes` moved (0 when the socket would block), or
// the connection failed (a reset, an error) and is to be closed.
struct Transfer {
    qsizetype bytes = 0;
    bool failed = false;
};

// Where a transport's opening handshake stands: done, waiting for the socket
// to be readable or writable, or failed (the peer is to be let go).
// Answered: the transport answered the peer itself (a web page) and the
// connection ends in order, having neither joined nor been refused.
// Refused: it answered with a refusal, which is counted, and ends in order.
// Left: the peer went before it had said anything the transport could
// answer (a connect and close, a request cut short: a load balancer's
// health check); released at once, neither joined nor refused.
enum class Handshake : std::uint8_t { Done, WantRead, WantWrite, Failed, Answered, Refused, Left };

// How a connection's bytes cross its socket: plain TCP, or a protocol
// wrapped around it (TLS, WebSocket framing). The connection keeps the
// socket, its readiness and the output queue and decides when to move
// bytes; the transport moves them, one call per chunk or per gathered send,
// never per byte. Above the connection, nobody knows which transport it has:
// a chunk is what one receive() yields.
class Transport {
public:
    // The connection is done with it. A transport that keeps state for one
    // connection (a TLS session) goes with it; a stateless one serves every
    // connection and stays, so that a plain client costs no allocation.
    virtual void release() noexcept = 0;

    // How the operator's list of clients names it: "tcp", "tls", ...
    virtual const char *name() const = 0;
    // Whether bytes cross only after an opening handshake; the connection
    // asks before any step, for a step may be costly (a signature).
    virtual bool opensWithHandshake() const = 0;
    // Takes the opening handshake as far as the socket allows now; one
    // without a handshake is done at once. No bytes cross before it is.
    virtual Handshake handshake(int fd) = 0;

    // Whether a receive() now would yield bytes.
    virtual bool inputWaiting(int fd) const = 0;
    // Whether input was taken from the socket and waits here, where no
    // readiness event reports it (messages decoded beyond the one read).
    virtual bool holdsInput() const { return false; }
    // The first byte a receive() now would yield, left in place; nothing
    // when nothing waits.
    virtual std::optional<char> firstWaiting(int fd) const = 0;
    // What waits, up to `limit` bytes, taken in one read into `chunk`;
    // nothing when nothing waits.
    virtual Transfer receive(int fd, QByteArray &chunk, int limit) = 0;
    // As much of `data` as the socket takes now.
    virtual Transfer send(int fd, const char *data, qsizetype size) = 0;
    // As much of the parts, in order, as the socket takes now.
    virtual Transfer send(int fd, const iovec *parts, int count) = 0;
    // Whether each chunk is a message of its own on the wire (WebSocket),
    // asked once: a transport of bytes costs the send path nothing more.
    virtual bool framesMessages() const { return false; }
    // What goes on the wire before `chunk` so that the peer takes it as one
    // message (a WebSocket frame's header); only for a framing transport.
    // Nothing: the chunk is not to be queued, for the transport keeps it
    // (heldBytes() counts it) or its peer has it already.
    virtual std::optional<QByteArray> messageHeader(const QByteArray &) { return QByteArray(); }
    // Whole messages of the protocol's own to send after the queued ones
    // (an answer to a ping, a close), taken once. While `outputWaits` (the
    // connection's queue is not empty) answers that may be merged stay
    // here, the latest replacing the one before: a peer that asks and never
    // reads makes the hub hold one answer, not one for every question.
    virtual QByteArray takeControl(bool /*outputWaits*/) { return {}; }
    // Once its handshake is done: what the transport asks the room to
    // replay to its peer (Replay.h) before anything else; nothing when it
    // replays nothing.
    virtual std::optional<ReplayAsk> replayAsk() const { return std::nullopt; }
    // What the transport has to send first once its handshake is done (what
    // it kept back until it knew how to frame it, and the room's `cut` when
    // it asked for one), in pieces, so that a large chunk is shared, not
    // copied; queued before anything else, and taken once.
    virtual std::vector<QByteArray> takeOpening(const ReplayCut * /*cut*/) { return {}; }
    // Bytes held for the peer beyond the output queue, as allocated: a
    // message not yet whole, input read and not yet taken, a request, a
    // handshake's state, answers not yet taken. The connection counts them
    // in what the memory budget and its cap see.
    virtual std::size_t heldBytes() const { return 0; }
    // Asked now and then: false when the peer left the last probe
    // unanswered; otherwise a new one may wait in takeControl().
    virtual bool probe() { return true; }
    // Whether the transport has said why the connection ends (a WebSocket
    // close with its code) while the peer may still be sending: the
    // connection then lingers (Lingerer.h) instead of closing at once.
    virtual bool lastWordSaid() const { return false; }
    // The connection ends in order: a protocol with a word for that (TLS's
    // close_notify, a WebSocket close) says it, as far as the socket takes
    // it now, never waiting; a word that must not split a message in
    // flight is said only `atMessageBoundary`. Not called for a reset.
    virtual void closing(int fd, bool atMessageBoundary) noexcept = 0;

protected:
    ~Transport() = default;
};

struct TransportRelease {
    void operator()(Transport *transport) const noexcept { transport->release(); }
};
// How a connection holds its transport.
using TransportHandle = std::unique_ptr<Transport, TransportRelease>;
