#pragma once

#include "Replay.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The recent chunks the room relayed, each with its position, so that a
// page that comes back is sent what it missed (PageProtocol.h). Positions
// grow within an epoch: a lone hub's epoch is drawn at random when it
// starts and its positions count its deliveries from 1; a cluster's hub
// takes the epoch and the positions from the room's stream (its identity
// and sequences), so all the room's hubs agree.
//
// Bounded by bytes and by chunks, whichever comes first; the oldest go.
// The room's thread alone records and cuts: a page's replay is cut here,
// when the pacing gives it its turn, and its I/O thread is handed the cut
// (Replay.h), whose chunks are shared, not copied. Nothing is locked.
class PageHistory {
public:
    struct Bounds {
        std::size_t bytes = std::size_t(16) << 20;
        std::size_t chunks = 100'000;
    };
    // What an entry costs beyond its bytes: its slot and the chunk's header.
    static constexpr std::size_t kEntryCost = 48;

    using Entry = PositionedChunk;
    using Snapshot = ReplayCut;

    // A lone hub's history: a new epoch, positions from 1.
    explicit PageHistory(Bounds bounds);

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

    // The epoch, its head and what is held after `after`.
    Snapshot after(std::uint64_t after) const;

private:
    void evict();

    const Bounds bounds_;
    QByteArray epoch_;
    bool contiguous_ = true;
    std::uint64_t head_ = 0;
    std::uint64_t floor_ = 0;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
};
