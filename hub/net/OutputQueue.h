#pragma once

#include <QByteArray>
#include <QList>

#include "SingleWriterCount.h"

#include <cstddef>

struct iovec;

// One connection's output that the kernel has not taken yet, in order.
//
// A chunk pushed onto an empty queue, or a large one, is held by handle: its
// bytes are shared with every other queue that holds it (QByteArray is
// implicitly shared), so a relay to thousands of slow clients holds one copy.
// A small chunk pushed behind others is copied into the queue's own tail
// block instead: a handle and its block header cost more than a short
// chat line (docs/bench.md, "Figures behind the code").
//
// One thread changes a queue; its sizes may be read from another (the
// room's policies watch queues that I/O threads fill and drain): they are
// SingleWriterCounts.
class OutputQueue {
public:
    // Chunks shorter than this are copied when the queue is not empty.
    static constexpr qsizetype kCopyBelow = 512;
    // Room of a block that small chunks are copied into.
    static constexpr qsizetype kBlockSize = 16 * 1024;
    // What an entry costs beyond its bytes: its slot and its block's header
    // and rounding.
    static constexpr std::size_t kEntryCost = 64;

    bool empty() const { return entries_.isEmpty(); }
    // Bytes still to send.
    std::size_t bytes() const { return bytes_.get(); }
    // Memory this queue alone holds: entries, its blocks, small chunks.
    std::size_t ownMemory() const { return ownMemory_.get(); }
    // Bytes of large chunks, which other queues may hold too.
    std::size_t sharedBytes() const { return sharedBytes_.get(); }
    std::size_t heldMemory() const { return ownMemory() + sharedBytes(); }

    // Queues data from `offset` on (the part a send did not take).
    void push(const QByteArray &data, qsizetype offset = 0);
    // Points `parts` at the first chunks to send; returns how many (<= max).
    int gather(iovec *parts, int max) const;
    // Drops what the kernel took; each entry is let go as soon as it is sent.
    void consume(std::size_t sent);
    void clear();

private:
    struct Entry {
        QByteArray bytes;
        bool ownBlock; // a block of copies that only this queue holds
    };
    std::size_t ownCost(const Entry &entry) const;
    std::size_t sharedCost(const Entry &entry) const;
    void add(Entry entry);

    // entries_.front() is being sent, headOffset_ bytes of it gone. Sent
    // entries are popped (QList reuses the room they leave), so a queue that
    // never quite empties does not keep a slot for every chunk it was ever
    // given; an empty QList allocates nothing.
    QList<Entry> entries_;
    qsizetype headOffset_ = 0;
    SingleWriterCount<std::size_t> bytes_;
    SingleWriterCount<std::size_t> ownMemory_;
    SingleWriterCount<std::size_t> sharedBytes_;
};
