#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

// What crosses between a transport that puts positions on the wire (the
// page's protocol) and the room that keeps the recent chunks. Once its
// handshake is done such a transport asks (ReplayAsk) for what it missed;
// the room cuts it from its history on its own thread, when the pacing
// gives it its turn, and hands it over whole (ReplayCut): the history is
// the room's alone, and an I/O thread only ever sees a cut of it.

// A chunk and its place in the room's order.
struct PositionedChunk {
    std::uint64_t position = 0;
    QByteArray chunk;
};

// Where a peer says it was: the epoch and the last position it was given.
struct ResumePoint {
    QByteArray epoch;
    std::uint64_t after = 0;
};

struct ReplayAsk {
    std::optional<ResumePoint> resume; // none: what came since it joined
    std::uint64_t joinedAfter = 0;     // the room's head when it was listed
};

struct ReplayCut {
    QByteArray epoch;
    std::uint64_t head = 0;  // the last position given
    std::uint64_t floor = 0; // every chunk after it is held
    bool contiguous = true;  // positions go up by one: gaps can be counted
    std::vector<PositionedChunk> entries; // those after where the cut starts
};
