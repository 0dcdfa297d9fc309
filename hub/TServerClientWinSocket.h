#pragma once

#include "ConnectionTally.h"
#include "EventPoller.h"
#include "OutputQueue.h"
#include "SocketDescriptor.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

class ConnectionOwner;

// One accepted client. Lifecycle: connected -> closed (still listed by its
// server, sends do nothing) -> released by the server's posted sweep.
//
// Output is never dropped or cut short: what the kernel cannot take at once
// waits in an ordered queue and is completed as the socket drains. How far a
// client may fall behind, and what happens then, is the server's flow
// control (FlowControl.h); the connection reports how its queue moves.
class TServerClientWinSocket final : public PollTarget {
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

    // Registers the socket with the poller; raises ESocketError (the
    // descriptor is closed) when the kernel will not watch it.
    TServerClientWinSocket(SocketDescriptor socket, EventPoller &poller, ConnectionOwner &owner);
    ~TServerClientWinSocket();
    TServerClientWinSocket(const TServerClientWinSocket &) = delete;
    TServerClientWinSocket &operator=(const TServerClientWinSocket &) = delete;

    bool connected() const { return socket_.valid(); }

    // Everything waiting on the socket, up to kMaxChunkBytes, taken with one
    // receive. Empty when
    // nothing waits or the connection is closed. A peer's failure (a reset)
    // closes the connection quietly and yields what was read: nothing.
    QByteArray ReceiveText();

    // Sends all of `data`, now or, in order, as the socket drains. Does
    // nothing on a closed connection. A send error other than would-block
    // closes the connection and raises ESocketError ("send").
    void SendText(const QByteArray &data);

    // Closes the socket now (an orderly close); the server releases this
    // object later.
    void Close();
    // Closes with a reset, so that a client cut for falling behind learns it
    // at once instead of after whatever was still queued for it. The server
    // counts the cut under `reason`.
    void cut(CutReason reason);

    std::size_t queuedBytes() const { return queue_.bytes(); }
    const OutputQueue &queue() const { return queue_; }
    int fd() const { return socket_.get(); }

private:
    friend class AdmissionControl;
    friend class CostPacing;
    friend class FlowControl;

    // Read interest, taken away while the server may not read this client
    // and given back after; false when the kernel refused (the connection is
    // closed then).
    bool suspendReading();
    bool resumeReading();
    bool readingSuspended() const { return readingSuspended_; }

    void onEvents(std::uint32_t events) override;
    void enqueue(const QByteArray &data, qsizetype offset);
    void drainQueue();
    bool updateInterest();
    void closeSocket();

    SocketDescriptor socket_;
    // How AdmissionControl counts this connection. Four bytes in the padding
    // after the descriptor: an idle connection costs nothing more for it.
    std::uint32_t admissionMark_ = 0;
    EventPoller &poller_;
    ConnectionOwner &owner_;
    OutputQueue queue_;
    bool readingSuspended_ = false;
    // Place in the flow control's list of clients that are behind; -1 while
    // the queue is empty.
    qsizetype behindIndex_ = -1;
};
