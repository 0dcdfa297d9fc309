#pragma once

#include "ClientFace.h"
#include "EventPoller.h"
#include "OutputQueue.h"
#include "ReadHold.h"
#include "SocketDescriptor.h"
#include "Transport.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class ConnectionOwner;

// One accepted client. Lifecycle: connected -> closed (still listed by its
// server, sends do nothing) -> released by the server's posted sweep.
//
// Output is never dropped or cut short: what the kernel cannot take at once
// waits in an ordered queue and is completed as the socket drains. How far a
// client may fall behind, and what happens then, is the server's flow
// control (FlowControl.h), which sees the connection as a ClientFace; the
// connection reports to its owner how its queue moves.
class TServerClientWinSocket final : public PollTarget, public ClientFace {
public:
    // The last guard for one client: a queue that would hold more than this
    // (its bytes, plus what holding its entries costs) is cut at once.
    static constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;
    // The most one read takes, well under the flow control's marks: the
    // kernel grows a fast sender's receive buffer to tens of MiB, and one
    // such chunk would put every queue that far behind at once. A chunk has
    // no framing; where a long write is cut was always the sender's and the
    // network's timing, and this only makes a cut at this length certain.
    static constexpr int kMaxChunkBytes = 1 << 20;
    // Messages a transport decoded from one read that are read in the same
    // pass: many small ones cost one pass, not one each.
    static constexpr int kMessagesPerRead = 64;

    // Registers the socket with the owner's poller; raises ESocketError
    // (the descriptor is closed) when the kernel will not watch it.
    TServerClientWinSocket(SocketDescriptor socket, TransportHandle transport, ConnectionOwner &owner);
    ~TServerClientWinSocket();

    bool connected() const { return socket_.valid(); }
    // Until its transport's handshake is done, a connection is listed and
    // counted but reads nothing and sends nothing: what it is given waits in
    // its queue.
    bool handshaking() const { return handshaking_; }
    // Its handshake's next step waits for a turn its owner gives; nothing
    // is watched meanwhile but a reset.
    bool awaitsHandshakeTurn() const { return awaitsTurn_; }
    // The owner's turn: the handshake goes on as far as the socket allows.
    void takeHandshakeTurn();

    // Everything waiting on the connection, up to kMaxChunkBytes, taken with
    // one read of its transport. Empty when nothing waits or the connection
    // is closed. A peer's failure (a reset) closes the connection quietly
    // and yields what was read: nothing.
    QByteArray ReceiveText();
    // The first byte ReceiveText() would yield now, left where it is.
    std::optional<char> FirstWaitingByte() const;

    // Sends all of `data`, now or, in order, as the socket drains. Does
    // nothing on a closed connection. A send error other than would-block
    // closes the connection: false then, and the data goes nowhere.
    bool SendText(const QByteArray &data);
    // Whether the peer answered the transport's last probe (a WebSocket
    // ping); a new one is sent. A connection without probes always has.
    bool probe();
    // Sends the messages this pass relayed to it (ConnectionOwner::flushLater).
    void flushCorked();
    // Reads what its transport holds, as a readiness event would.
    void readHeldInput();

    // Closes the socket now (an orderly close); the server releases this
    // object later.
    void Close();
    // Closes with a reset, so that a client cut for falling behind learns it
    // at once instead of after whatever was still queued for it. The owner
    // counts the cut under `reason`.
    void cut(CutReason reason);
    // Resets a connection whose handshake failed or took too long; the
    // owner is told, as for a cut.
    void refuseHandshake();

    // Hands the kernel what it takes of the queue now; returns how many
    // bytes left it. The owner is not told: the caller is.
    std::size_t flush();

    // Reading stops while any hold is taken, and resumes when the last one
    // is given back (one epoll_ctl each way). A kernel that refuses closes
    // the connection.
    void hold(ReadHold reason);
    void release(ReadHold reason);
    bool holds(ReadHold reason) const { return holds_ & std::uint8_t(reason); }
    bool holdsReading() const { return holds_ != 0; }
    // Whether its transport took input that waits there (ConnectionOwner::inputHeld).
    bool transportHoldsInput() const { return connected() && transport_->holdsInput(); }

    std::size_t queuedBytes() const override { return queue_.bytes(); }
    std::size_t ownMemory() const override { return queue_.ownMemory(); }
    std::size_t sharedBytes() const override { return queue_.sharedBytes(); }
    const OutputQueue &queue() const { return queue_; }
    int fd() const { return socket_.get(); }

    // What the operator's list shows of it: its number in the hub, since
    // when, and the bytes its transport took and gave each way (a
    // WebSocket's frame headers included, TLS's records not). 32 bytes a
    // connection.
    struct Figures {
        std::uint64_t id = 0;
        EventPoller::Clock::time_point since{};
        std::uint64_t bytesIn = 0;
        std::uint64_t bytesOut = 0;
    };
    const Figures &figures() const { return figures_; }
    void setId(std::uint64_t id) { figures_.id = id; }
    const char *transportName() const { return transport_->name(); }

private:
    void onEvents(std::uint32_t events) override;
    void handshakeStep();
    void stepHandshake();
    void enqueue(const QByteArray &data, qsizetype offset);
    // What the socket takes of the queue now, interest left as it is.
    std::size_t sendQueued();
    // The transport's sends, counted.
    Transfer transmit(const char *data, qsizetype size);
    Transfer transmit(const iovec *parts, int count);
    // Bytes as they are, after whatever is queued.
    bool sendWhole(const QByteArray &data);
    void sendControl();
    void uncork();
    bool updateInterest();
    // Closes as it stands (a reset when so marked) and tells the owner.
    void closeSocket();

    SocketDescriptor socket_;
    // Why reading is held: ReadHold bits. In the padding after the descriptor.
    std::uint8_t holds_ = 0;
    bool handshaking_ = false;
    // What the handshake waits for, while it runs.
    bool handshakeWantsWrite_ = false;
    bool awaitsTurn_ = false;
    // Its transport frames each chunk as a message (Transport::framesMessages).
    bool framed_ = false;
    // Its messages of this pass wait in the owner's batch, from corkedFrom_
    // up to the end of message corkedNext_ - 1, for the flush at its end.
    bool corked_ = false;
    int corkedNext_ = 0;
    qsizetype corkedFrom_ = 0;
    TransportHandle transport_;
    // Its poller is the owner's: one reference fewer for every connection.
    ConnectionOwner &owner_;
    OutputQueue queue_;
    Figures figures_;
};
