#pragma once

#include "ConnectionTally.h"
#include "Replay.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

class TServerClientWinSocket;

// What the room's thread tells an I/O thread, in the order it decided it.
// Every client the room lists was adopted before any delivery that came
// after it was listed, so each client gets exactly the chunks relayed
// while it was listed, in the room's one order.
struct ShardCommand {
    enum class Kind : std::uint8_t {
        Adopt,    // serve `client` from now on
        Deliver,  // send `data` to every client served, in list order
        Resume,   // the room took all `client` handed over: read on
        Replay,   // queue `cut` to `client` first, then say Replayed
        Cut,      // reset `client` for `reason`
        Close,    // close `client` in order
        Free,     // the room forgot `client`: free it
        CloseAll, // close every client, last first, then set `done`
        Stop,     // the thread's last command: its loop ends
    };
    Kind kind;
    TServerClientWinSocket *client = nullptr;
    QByteArray data{};
    CutReason reason{};
    std::shared_ptr<std::promise<void>> done{};
    // A delivery whose sending is timed and reported (Spent): a history
    // reply, which the pacing charges by what it costs.
    bool timed = false;
    // A delivery's position, for the clients that are told it (DeliveryPositions.h).
    std::uint64_t position = 0;
    std::shared_ptr<const ReplayCut> cut{};
};

// What an I/O thread tells the room's thread about the clients it serves,
// in the order it happened there.
struct RoomEvent {
    enum class Kind : std::uint8_t {
        Arrived,         // `client` sent `data`; `more` follow from the same read
        Moved,           // `client`'s queue grew or shrank (`moves`: ShardMoves)
        Cutting,         // `client` is being reset for `reason`; Closed follows
        HandshakeFailed, // `client`'s handshake failed; Closed follows
        Closed,          // `client` is closed: it is the room's to free
        Spent,           // sending a timed delivery took the thread `spent`
        ReplayWanted,    // `client`'s handshake is done; it asks for `ask`
        Replayed,        // queueing a replay took the thread `spent`
    };
    Kind kind;
    TServerClientWinSocket *client = nullptr;
    QByteArray data{};
    bool more = false;
    std::uint8_t moves = 0;
    CutReason reason{};
    std::chrono::steady_clock::duration spent{};
    ReplayAsk ask{};
};

// RoomEvent::moves.
enum ShardMoves : std::uint8_t {
    kQueueGrew = 1 << 0,
    kQueueShrank = 1 << 1,
};

// The three bits a shard keeps on each of its connections (ownerMarks):
// how its queue moved this pass (a ThreadShard's, as ShardMoves), and that
// it is in the shard's line of held input.
constexpr std::uint8_t kMoveMarks = kQueueGrew | kQueueShrank;
constexpr std::uint8_t kHeldInputMark = 1 << 2;
