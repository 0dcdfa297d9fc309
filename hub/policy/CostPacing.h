#pragma once

#include "ClientFace.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

class FlowControl;

// Cost-based pacing: one client must not spend everyone's share of the hub's
// output. A chunk of n bytes relayed to c connections makes the hub send
// n * c bytes, and a one-byte history request the whole log times c: that is
// the sender's cost. A client is busy while it has a cost within the last
// kWindow; the busy clients' costs together are the hub's output.
//
// While the hub keeps up (no client that is still reading has more than
// kCongestedMark queued), nobody is paced. While it does not, its output is
// what is short, and each busy client's fair share is the output divided by
// the number of busy clients: one whose cost exceeds its share is not read
// again until the window's cost allows it, or the hub keeps up again. What it
// sends meanwhile waits in TCP and arrives as larger chunks; nothing is lost
// or reordered, only timing changes. A lone busy client's share is the whole
// output, so it is never paced: it gets all the hub can send.
//
// History replies are also paced by time, whether or not any queue is
// congested: each one costs the relay's thread the log times the
// connections, and a swarm of clients asking for it a few times a second
// each, none of them over its share, can take all of the thread while
// everyone else's lines wait their turn. While anyone else is busy, history
// replies together take at most kHistoryShare of the relay's time, counted
// in a bucket that fills at that rate and holds at most kHistoryBurst. While
// it is empty, a client whose next chunk asks for the history is not read
// but waits its turn; waiting clients are let go one after another, the
// longest waiting first, as the bucket allows. A request is only delayed:
// it stays unread in its connection, behind nothing and before the
// client's later bytes. A client asking alone is never held this way:
// nobody waits for it.
//
// A page's replay (the chunks it missed, sent to it alone before anything
// live) is paced as a history reply is, from the same bucket: while anyone
// is busy, replays go a batch at a time, as many as the bucket's credit
// covers at what the last batch took each (one alone while that is not
// known), and the batch's framing and queueing time is charged to the
// bucket once its threads have said. While nobody is, nobody waits for
// them, and all go.
//
// State is kept only for busy clients, keyed by the connection: an idle
// connection costs nothing here. The server applies the rule: it asks
// holds() before it reads a client, and reads again those check() lets go.
class CostPacing final {
public:
    using Clock = std::chrono::steady_clock;

    // How far back costs count: long enough to hold several of a busy
    // client's reads, so that a share is an average rather than one read
    // against another; short enough that a client paced for one history
    // request is read again within a fraction of a second (docs/bench.md,
    // "Figures behind the code").
    static constexpr std::chrono::milliseconds kWindow{200};
    // Queued bytes past which a reader that is still reading shows the hub's
    // output falling behind, well under the flow control's low mark: the
    // pacing must act before the flow control does (docs/bench.md).
    static constexpr std::size_t kCongestedMark = 256 << 10;
    // A line or two typed in a window, relayed to everyone.
    static constexpr std::size_t kLightBytes = 4 << 10;
    // How often paced clients are to be checked: well inside kWindow, so
    // that a client is read again soon after its share allows.
    static constexpr std::chrono::milliseconds kCheckInterval{10};
    // History replies' part of the relay's time while others are busy: the
    // rest is theirs. The bucket's depth is what a turn of history replies
    // may take at once, and so what a line can wait behind them.
    static constexpr double kHistoryShare = 0.5;
    static constexpr std::chrono::milliseconds kHistoryBurst{20};

    // Congestion is the flow control's to tell: whether a live reader is
    // more than kCongestedMark behind.
    explicit CostPacing(const FlowControl &flow, Clock::time_point now)
        : flow_(flow), windowStart_(now), lastRefill_(now)
    {
    }

    // `bytes` were sent or queued because of a chunk of `client`'s.
    void charge(ClientFace &client, std::size_t bytes, Clock::time_point now);
    // Relaying a history reply took the relay's thread `time` (counted up
    // to kWindow: a modal box inside a handler is not the asker's cost).
    void chargeHistory(Clock::duration time, Clock::time_point now);
    // Whether a history request from `client` must wait its turn now; if
    // its next chunk is one, the caller leaves it unread and calls
    // awaitTurn().
    bool historyWaits(ClientFace &client, Clock::time_point now);
    void awaitTurn(ClientFace &client);
    // How many of `waiting` replays may go now (see above).
    std::size_t replaysMayGo(std::size_t waiting, Clock::time_point now);
    // A batch of `count` replays took the relay's thread `time` in all.
    void chargeReplays(Clock::duration time, std::size_t count, Clock::time_point now);
    // Whether the client may not be read now.
    bool holds(ClientFace &client) const;
    // Whether the client's chunks cost little: at most kLightBytes for each
    // of the room's connections within the last kWindow (a typed line, not
    // a flood or a history request). Flow control still reads such a client
    // while it waits for the room's readers, so chat goes on beside a flood.
    bool light(ClientFace &client, Clock::time_point now, int connections);
    // The client has closed.
    void forget(ClientFace &client);

    // Whether any client is paced, so that check() has work.
    bool wantsChecks() const { return held_ > 0; }
    // Lets go of the paced clients whose share allows reading again, or all
    // of them when the hub keeps up, and of the held askers whose turn the
    // history bucket allows; returns them, to be read again.
    [[nodiscard]] std::vector<ClientFace *> check(Clock::time_point now);

private:
    // Costs in two consecutive windows: the one under way, and the one before.
    struct Cost {
        double current = 0;
        double previous = 0;
    };
    struct Busy {
        Cost cost;
        bool paced = false;       // over its share of the output
        bool awaitsTurn = false;  // its history request waits for the bucket
        // Its place in turns_ while it awaits its turn: an entry with
        // another ticket is one it left (or another client's at its address).
        std::uint64_t ticket = 0;
        bool held() const { return paced || awaitsTurn; }
    };
    struct Turn {
        ClientFace *client;
        std::uint64_t ticket;
    };

    void advance(Clock::time_point now);
    void refill(Clock::time_point now);
    void releaseTurns(std::vector<ClientFace *> &released);
    double costOf(const Cost &cost, Clock::time_point now) const;
    bool overShare(const Busy &busy, Clock::time_point now) const;

    const FlowControl &flow_;
    std::unordered_map<ClientFace *, Busy> busy_;
    Cost total_;
    Clock::time_point windowStart_;
    int held_ = 0;
    // The history bucket: time history replies may still take now; below
    // zero, requests wait. Every reply costs about the same (the log to
    // every connection), so the last one's time is what the next will take.
    Clock::duration historyCredit_ = kHistoryBurst;
    Clock::duration lastReply_{};
    Clock::duration lastReplay_{}; // each, in the last batch; zero: not known
    Clock::time_point lastRefill_;
    // The askers waiting for their turn, first come first. A client that
    // goes leaves its entry, passed over when its turn comes: a close costs
    // no search of the line.
    std::deque<Turn> turns_;
    std::uint64_t nextTicket_ = 1;
};
