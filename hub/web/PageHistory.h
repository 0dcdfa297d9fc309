#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// The recent chunks the room relayed, each with its position, so that a
// page that comes back is sent what it missed (PageProtocol.h). Positions
// grow within an epoch: a lone hub's epoch is drawn at random when it
// starts and its positions count its deliveries from 1; a cluster's hub
// takes the epoch and the positions from the room's stream (its identity
// and sequences), so all the room's hubs agree.
//
// Bounded by bytes and by chunks, whichever comes first; the oldest go.
// The room's thread records; any thread takes a snapshot (a page's opening
// is made on the I/O thread that serves it). The lock is the room's alone
// but while a snapshot copies its handles: chunks are shared, not copied.
class PageHistory {
public:
    struct Bounds {
        std::size_t bytes = std::size_t(16) << 20;
        std::size_t chunks = 100'000;
    };
    // What an entry costs beyond its bytes: its slot and the chunk's header.
    static constexpr std::size_t kEntryCost = 48;

    struct Entry {
        std::uint64_t position = 0;
        QByteArray chunk;
    };
    struct Snapshot {
        QByteArray epoch;
        std::uint64_t head = 0;  // the last position given
        std::uint64_t floor = 0; // every chunk after it is held
        bool contiguous = true;  // positions go up by one: gaps can be counted
        std::vector<Entry> entries; // those after the position asked for
    };

    // A lone hub's history: a new epoch, positions from 1.
    explicit PageHistory(Bounds bounds);

    // The room's thread.

    // A cluster's: the stream's identity, its sequences as positions, and
    // every chunk after `floor` to be recorded from now on. What was held
    // goes.
    void followStream(QByteArray epoch, std::uint64_t floor);
    // The next delivery's position, which the history holds from now on;
    // the stream's sequence in a cluster, one past the last on a lone hub.
    std::uint64_t record(const QByteArray &chunk);
    std::uint64_t record(const QByteArray &chunk, std::uint64_t position);
    std::uint64_t head() const;
    QByteArray epoch() const;
    // Bytes held, as the memory budget counts them.
    std::size_t heldMemory() const;

    // Any thread: the epoch, its head and what is held after `after`.
    Snapshot after(std::uint64_t after) const;

private:
    void evict();

    const Bounds bounds_;
    mutable std::mutex lock_;
    QByteArray epoch_;
    bool contiguous_ = true;
    std::uint64_t head_ = 0;
    std::uint64_t floor_ = 0;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
};
