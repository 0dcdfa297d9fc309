#pragma once

#include "AddressRange.h"
#include "ClientFace.h"
#include "EventPoller.h"
#include "OutputQueue.h"
#include "ReadHold.h"
#include "SingleWriterCount.h"
#include "SocketDescriptor.h"
#include "Transport.h"

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ConnectionOwner;
struct HandedOverRead;
struct sockaddr_storage;

// One accepted client. Lifecycle: connected -> closed (still listed by its
// server, sends do nothing) -> freed by the server's posted sweep.
//
// Output is never dropped or cut short: what the kernel cannot take at once
// waits in an ordered queue and is completed as the socket drains. How far a
// client may fall behind, and what happens then, is the server's flow
// control (FlowControl.h), which sees the connection as a ClientFace; the
// connection reports to its owner how its queue moves.
//
// Two threads may reach it (ConnectionOwner.h): its owner's, which alone
// touches its socket, transport and queue, and the room's, which decides.
// They are one thread unless the owner is an I/O thread's (it names a
// room, ConnectionRoom.h). Then the room's calls (the first group below)
// are requests its owner carries out on its own thread, and chunks the
// owner's thread read wait for the room as arrivals; each field is written by one of the two threads only, and what
// the other reads of it is atomic.
class TServerClientWinSocket final : public PollTarget, public ClientFace {
public:
    // The last guard for one client: a queue that would hold more than this
    // (its bytes, plus what holding its entries costs, plus what its
    // transport holds for the peer) is cut at once.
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

    // Not watched yet: its owner calls watch() on its own thread.
    TServerClientWinSocket(SocketDescriptor socket, TransportHandle transport, ConnectionOwner &owner,
                           EventPoller::Clock::time_point since);
    ~TServerClientWinSocket();

    // --- The room's thread.

    bool connected() const { return onIoThread_ ? !roomClosed_ : isOpen(); }
    // Until its transport's handshake is done, a connection is listed and
    // counted but reads nothing and sends nothing: what it is given waits in
    // its queue.
    bool handshaking() const override { return handshaking_.load(std::memory_order_relaxed); }

    // Everything waiting on the connection, up to kMaxChunkBytes, taken with
    // one read of its transport. Empty when nothing waits or the connection
    // is closed. A peer's failure (a reset) closes the connection quietly
    // and yields what was read: nothing.
    QByteArray ReceiveText();
    // The first byte ReceiveText() would yield now, left where it is.
    std::optional<char> FirstWaitingByte() const;

    // Sends all of `data`, now or, in order, as the socket drains. Does
    // nothing on a closed connection. A send error other than would-block
    // closes the connection: false then, and the data goes nowhere. On the
    // owner's thread (the room's for a connection not on an I/O thread).
    bool SendText(const QByteArray &data);
    // SendText() for each, in order; a byte stream's take one gathering
    // send between them, not one each.
    bool SendTexts(const std::vector<QByteArray> &chunks);

    // Closes the socket now (an orderly close); the server frees this
    // object later.
    void Close();
    // Closes with a reset, so that a client cut for falling behind learns it
    // at once instead of after whatever was still queued for it. The owner
    // counts the cut under `reason`.
    void cut(CutReason reason);

    // Hands the kernel what it takes of the queue now; returns how many
    // bytes left it. The owner is not told: the caller is. A connection
    // on an I/O thread is flushed by that thread: nothing here.
    std::size_t flush() { return onIoThread_ ? 0 : drain(); }

    // Reading stops while any hold is taken, and resumes when the last one
    // is given back (one epoll_ctl each way). A kernel that refuses closes
    // the connection.
    void hold(ReadHold reason);
    void unhold(ReadHold reason);
    bool holds(ReadHold reason) const { return holds_ & std::uint8_t(reason); }
    bool holdsReading() const { return holds_ != 0; }

    std::size_t queuedBytes() const override { return queue_.bytes(); }
    // The queue's own memory and what the transport holds for the peer.
    std::size_t ownMemory() const override { return queue_.ownMemory() + held_.get(); }
    std::size_t heldBytes() const override { return held_.get(); }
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
    Figures figures() const
    {
        return {id_, since_, bytesIn_.get(), bytesOut_.get()};
    }
    // Before its owner is given it.
    void setId(std::uint64_t id) { id_ = id; }
    // Where the peer connected from, as accept() reported it (a dual-stack
    // listener's IPv4 peer as ::ffff:a.b.c.d), set before its owner is given
    // it. Kept because the room's thread may not ask the kernel: the
    // descriptor is the owner's thread's, which may have closed it by then,
    // and its number may belong to another socket.
    void setPeer(const sockaddr_storage &address);
    const PeerAddress &peerAddress() const { return peerAddress_; }
    sockaddr_storage peer() const;
    // The room's I/O thread that serves it (its number among them), set
    // once before its owner is given it; the room names it in commands.
    void setThread(std::size_t index) { thread_ = std::uint8_t(index); }
    std::size_t thread() const { return thread_; }
    const char *transportName() const { return transport_->name(); }
    ConnectionOwner &owner() const { return owner_; }
    // The I/O thread that serves it has closed it (on the room's thread).
    void markClosed() { roomClosed_ = true; }
    // A bit the room keeps on the connection for itself (that it is in a
    // line of the room's), so that asking costs no search; the connection
    // never touches it.
    bool roomMark() const { return roomMark_; }
    void setRoomMark(bool mark) { roomMark_ = mark; }
    // The read its I/O thread handed over that the room has not taken all
    // of (HandedOverReads.h), if any: kept here, the room finds it with no
    // search; the connection never touches it.
    HandedOverRead *handedOver() const { return handedOver_; }
    void setHandedOver(HandedOverRead *read) { handedOver_ = read; }

    // --- The owner's thread.

    // Registers the socket with the owner's poller; raises ESocketError
    // (the descriptor is closed) when the kernel will not watch it.
    void watch();
    bool isOpen() const { return socket_.valid(); }
    bool framesMessages() const { return framed_; }
    // Its handshake's next step waits for a turn its owner gives; nothing
    // is watched meanwhile but a reset.
    bool awaitsHandshakeTurn() const { return awaitsTurn_; }
    // The owner's turn: the handshake goes on as far as the socket allows.
    void takeHandshakeTurn();
    // One read of its transport (what ReceiveText() does on its own thread).
    QByteArray receive();
    // Whether the peer answered the transport's last probe (a WebSocket
    // ping); a new one is sent. A connection without probes always has.
    bool probe();
    // What a pass relays to it, in order after what it was given before:
    // kept in the owner's batch for one send with the pass's others at its
    // end (flushCorked), whatever its transport; behind queued output (or
    // its handshake) it joins the queue. SendText() sends a byte stream's
    // at once.
    void deliver(const QByteArray &chunk);
    // Sends the chunks this pass gave it (ConnectionOwner::flushLater).
    void flushCorked();
    // Reads what its transport holds, as a readiness event would.
    void readHeldInput();
    // Whether its transport took input that waits there (ConnectionOwner::inputHeld).
    bool transportHoldsInput() const { return isOpen() && transport_->holdsInput(); }
    // The room's cut of its history for this client, as its transport asked
    // (ConnectionOwner::replayWanted): queued before anything live.
    void replay(const ReplayCut &cut);
    // A connection on an I/O thread whose chunks went to the room reads
    // nothing more until the room has taken them all.
    void awaitRoom();
    void resumeReading();
    std::size_t drain();
    void closeNow();
    // An orderly close after the hub's last word to the peer (a WebSocket
    // close with its code, an HTTP answer): once it is all sent, the socket
    // lingers (Lingerer.h) so that the peer can read it; one that could not
    // take it closes at once.
    void closeAfterLastWord();
    void cutNow(CutReason reason);
    // Resets a connection whose handshake failed or took too long; the
    // owner is told, as for a cut.
    void refuseHandshake();
    // Three bits the owner keeps on the connection for itself, so that it
    // costs the owner no table entry; the connection never touches them.
    std::uint8_t ownerMarks() const { return ownerMarks_; }
    void setOwnerMarks(std::uint8_t marks) { ownerMarks_ = marks & 7u; }

private:
    void onEvents(std::uint32_t events) override;
    // `peerShut`: the peer has shut its sending side (EPOLLRDHUP).
    void handshakeStep(bool peerShut);
    void stepHandshake(bool peerShut = false);
    // The transport's opening, queued before anything else and sent as far
    // as the socket takes it; false when that closed the connection.
    bool queueOpening(const ReplayCut *cut);
    // Whether readiness may lead to a read now.
    bool mayReadNow() const { return onIoThread_ ? !awaitingRoom_ : holds_ == 0; }
    void corkOrQueue(const QByteArray &data);
    void enqueue(const QByteArray &data, qsizetype offset);
    // After bytes joined the queue: a queue past its cap is cut; else the
    // socket waits to be writable (if the queue was empty before) and the
    // owner hears that the queue grew.
    void queueJoined(bool wasEmpty);
    // What the socket takes of the queue now, interest left as it is.
    std::size_t sendQueued();
    // The transport's sends, counted.
    Transfer transmit(const char *data, qsizetype size);
    Transfer transmit(const iovec *parts, int count);
    // Bytes as they are, after whatever is queued.
    bool sendWhole(const QByteArray &data);
    void sendControl();
    // After the transport may have come to hold more or less for its peer:
    // the count is brought up to date, a connection past its cap is cut,
    // and the owner hears of the change as of a queue's.
    void noteHeld();
    void uncork();
    bool updateInterest();
    // Closes as it stands (a reset when so marked) and tells the owner.
    void closeSocket();

    SocketDescriptor socket_;
    // In the padding after the descriptor, each byte written by one thread
    // only (a bit field's neighbours are one memory location).
    // The room's: why reading is held (ReadHold bits), and that its owner
    // said it closed, and its own mark.
    std::uint8_t holds_ = 0;
    bool roomClosed_ : 1 = false;
    bool roomMark_ : 1 = false;
    std::atomic<bool> handshaking_ = false;
    // Set once: its transport frames each chunk as a message
    // (Transport::framesMessages), it is served on an I/O thread, and accept()
    // reported its peer as IPv6.
    bool framed_ : 1 = false;
    bool onIoThread_ : 1 = false;
    bool peerIPv6_ : 1 = false;
    // The owner's, from here to ownerMarks_.
    // One past the last of its chunks in the owner's batch (corked_).
    int corkedNext_ = 0;
    // What the handshake waits for, while it runs.
    bool handshakeWantsWrite_ : 1 = false;
    bool awaitsTurn_ : 1 = false;
    // Chunks it read wait for the room (on an I/O thread).
    bool awaitingRoom_ : 1 = false;
    // The kernel reports its reads (the interest last set has EPOLLIN).
    bool watchesReads_ : 1 = false;
    // Its chunks of this pass wait in the owner's batch, from corkedFrom_
    // up to the end of message corkedNext_ - 1, for the flush at its end.
    bool corked_ : 1 = false;
    std::uint8_t ownerMarks_ : 3 = 0;
    // Set once (setPeer, setThread); beside the bit fields, the port and the
    // thread take what was padding.
    PeerAddress peerAddress_;
    std::uint8_t thread_ = 0;
    std::uint16_t peerPort_ = 0;
    qsizetype corkedFrom_ = 0;
    TransportHandle transport_;
    // Its poller is the owner's: one reference fewer for every connection.
    ConnectionOwner &owner_;
    // The room's (handedOver()).
    HandedOverRead *handedOver_ = nullptr;
    OutputQueue queue_;
    std::uint64_t id_ = 0;
    EventPoller::Clock::time_point since_{};
    // Transport::heldBytes() as last counted.
    SingleWriterCount<std::size_t> held_;
    SingleWriterCount<std::uint64_t> bytesIn_;
    SingleWriterCount<std::uint64_t> bytesOut_;
};
