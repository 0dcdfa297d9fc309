#pragma once

#include "EventPoller.h"

#include <QByteArray>
#include <QList>

#include <cstddef>

class TServerWinSocket;

// One accepted client. Lifecycle: connected -> closed (still listed by its
// server, sends do nothing) -> released by the server's posted sweep.
//
// Output is never dropped or cut: what the kernel cannot take at once waits in
// an ordered queue and is completed as the socket drains. Queued chunks share
// their bytes with every other queue holding them (QByteArray is implicitly
// shared), so a relay to thousands of slow clients holds one copy per chunk.
class TServerClientWinSocket final : public PollTarget {
public:
    // A client whose queue would pass this (its bytes, plus a fixed cost per
    // chunk for what holding it takes) is cut off: one stalled reader must
    // not grow the hub's memory or hold anyone else up. Several times the
    // largest chunk a single read can yield with Linux's default buffer limits.
    static constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;

    TServerClientWinSocket(int fd, TServerWinSocket &server);
    ~TServerClientWinSocket();
    TServerClientWinSocket(const TServerClientWinSocket &) = delete;
    TServerClientWinSocket &operator=(const TServerClientWinSocket &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Everything waiting on the socket, taken with one receive. Empty when
    // nothing waits or the connection is closed. A peer's failure (a reset)
    // closes the connection quietly and yields what was read: nothing.
    QByteArray ReceiveText();

    // Sends all of `data`, now or, in order, as the socket drains. Does
    // nothing on a closed connection. A send error other than would-block
    // closes the connection and raises ESocketError ("send").
    void SendText(const QByteArray &data);

    // Closes the socket now; the server releases this object later.
    void Close();

    std::size_t queuedBytes() const { return queuedBytes_; }
    int fd() const { return fd_; }

    void onEvents(std::uint32_t events) override;

private:
    void enqueue(const QByteArray &data, qsizetype offset);
    void drainQueue();
    void watchWritable(bool on);
    void closeSocket();

    int fd_;
    TServerWinSocket &server_;
    // queue_.front() is the chunk being sent, headOffset_ bytes of it gone.
    // Sent chunks are popped from the front (QList reuses the room they
    // leave), so a client that stays behind for hours, its queue never
    // empty, does not keep a slot for every chunk it was ever sent.
    // An empty QList allocates nothing: idle clients, the usual case, cost
    // no queue memory.
    QList<QByteArray> queue_;
    qsizetype headOffset_ = 0;
    std::size_t queuedBytes_ = 0;
};
