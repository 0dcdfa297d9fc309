#pragma once

#include "ClientFace.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

// Flow control, in the spirit of TCP's own: a client that keeps reading
// never loses a byte, and one that stops never holds the room up.
//
// - A client is live from when its queue begins to fill, and then while bytes
//   left its queue within its live window: kLiveWindow, or twice the longest
//   step it has shown while behind (the longest time from one progress to
//   the next), up to kStallTime. TCP tells the sender of a reader's reading
//   only when the reader's receive window opens again, which a reader with
//   small reads and a large segment size (loopback's 64 KiB) does in steps
//   of about its receive buffer: a reader taking 50 KB/s every 10 ms is
//   seen to progress every 2.2 s. With one second alone it would be live
//   less than half the time: the hub would let go of it between steps, and
//   its queue run to the cap. A client never seen to progress is live for
//   kLiveWindow. While a live client has more than
//   kHighMark queued, the hub waits (paused()): it takes no new chunks (no
//   reads, so no relays and no history replies) from clients whose chunks
//   cost more than a little (CostPacing::light), until every live client is
//   back at or below kLowMark. Senders wait in TCP meanwhile; light clients
//   (a chat), accepts, queued sends, timers and the window go on.
// - A client whose queue made no progress for kStallTime is cut, unless its
//   opening handshake is not done (its door's limit judges that). So is one
//   the room has waited for too long (a laggard): while the hub takes no
//   chunks and the client is one of the few still holding it, no more than
//   the clients that are ready for more, its lag grows with the time; while
//   the room does not wait for it, its lag falls at half that pace. Past
//   kLagLimit it is cut. A holder among many is waited for without lag
//   (the flood, not they, is then what the room cannot keep up with) only
//   while its queue would drain within kLagLimit at the pace it has read
//   over the last kRateWindow (or its longest step, if longer): however
//   many readers take a trickle, the room never goes at their pace. How
//   fast it reads counts only so: a slow reader in a room that sends little
//   never holds it and is never cut, and neither is one that keeps up with
//   the others, however long a flood lasts; its lag is never reset by the
//   hub's own pauses, or by a queue that drains and fills again.
// - The hub's queues together hold at most kMemoryBudget: past it, clients
//   that are not live are cut, furthest behind first; if live ones alone
//   hold that much, the hub takes no new chunks until they are under
//   three quarters of it. What connections hold of their peers' input
//   (ClientFace::heldBytes: messages not yet whole, requests, handshakes)
//   counts too, and a connection that holds some is cut as an idle reader
//   is, live or not: no reader loses a byte by it. Input held never
//   stalls.
// - Cut means reset: the client learns at once, and nothing more is sent.
//
// The rules are kept here and applied by the server: every call is given
// the time, and a cut comes back as a verdict, the client forgotten at once.
// Only clients whose queue is not empty, or that hold input, are known: a
// client that keeps up, the usual case, costs nothing but its mark on
// ClientFace.
class FlowControl final {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kHighMark = 4 << 20;
    static constexpr std::size_t kLowMark = 1 << 20;
    static constexpr std::chrono::milliseconds kLiveWindow{1000};
    static constexpr std::chrono::milliseconds kStallTime{5000};
    static constexpr std::chrono::milliseconds kLagLimit{10000};
    // A reader that has shown its steps stays live for this many of its
    // longest: room for the jitter of a steady reader's steps.
    static constexpr int kStepsLive = 2;
    // How long a reader's pace is measured over: several of the kernel's
    // wake-ups for a slow reader, short beside kLagLimit; over its longest
    // step instead when that is longer, so that a window holds a step
    // whatever the phase, and the pace of a reader seen in steps does not
    // swing between none and twice what it is.
    static constexpr std::chrono::milliseconds kRateWindow{1000};
    static constexpr std::size_t kMemoryBudget = std::size_t(256) << 20;
    // How often clients that are behind are to be checked.
    static constexpr std::chrono::milliseconds kCheckInterval{100};

    // What the hub's queues hold now, as the budget counts it.
    std::size_t memoryInUse() const { return heldMemory(); }
    // Memory the room holds beside the queues, counted against the budget
    // from now on at its bound: the pages' history (PageHistory.h).
    void reserve(std::size_t bytes) { reserved_ = bytes; }
    // Whether the hub may take chunks now.
    bool paused() const { return holders_ > 0 || overBudget_; }
    // Whether any client is behind, or still has lag, so that check() has
    // work.
    bool wantsChecks() const { return !behind_.empty() || !caughtUpLag_.empty(); }

    // Output went into the client's queue (it was empty, or it grew); what
    // the budget then asks to cut.
    [[nodiscard]] std::vector<Cut> queueGrew(ClientFace &client, Clock::time_point now);
    // Queued bytes reached the kernel.
    void queueShrank(ClientFace &client, Clock::time_point now);
    // The client has closed.
    void forget(ClientFace &client);

    // The clients with output queued. Linux reports a socket writable only
    // once a third of its send buffer is free, so the server flushes each
    // (reporting what left as queueShrank) before a check: a reader's
    // progress is then seen within one check interval.
    std::vector<ClientFace *> clientsBehind() const;
    // Judges every client behind: stalled, lagging, past the budget.
    // `connections`: how many the room has, those keeping up included.
    [[nodiscard]] std::vector<Cut> check(Clock::time_point now, int connections);

    // Whether a client that is still reading has more than `bytes` queued:
    // the hub's output, not what it is sent, is what is short then.
    bool liveClientBehind(std::size_t bytes, Clock::time_point now) const;

private:
    // What is known of one client that is behind (its queue is not empty).
    struct FlowState {
        // When bytes last left the queue, or it last began to fill.
        Clock::time_point lastProgress{};
        // The longest time from one progress to the next (the first counted
        // from when the queue began to fill): how coarsely the client's
        // reading is seen.
        Clock::duration longestStep{};
        // How long the room has waited for it, net of the time it has not.
        Clock::duration lag{};
        // The hub is waiting for this client to catch up.
        bool holding = false;
        // Own memory of the queue as last counted into the hub's total.
        std::size_t countedMemory = 0;
        // The queue's length as last seen: what it lost since is what was sent.
        std::size_t lastQueued = 0;
        // Bytes sent since `paceSince`, and the pace (bytes a second) over the
        // last whole kRateWindow, or longest step if longer; none until one
        // has passed.
        Clock::time_point paceSince{};
        std::size_t sentSince = 0;
        std::optional<double> pace;
    };
    struct Behind {
        ClientFace *client;
        FlowState state;
    };

    // What the hub's queues hold, as the budget counts it.
    std::size_t heldMemory() const { return ownMemory_ + sharedMemory_ + reserved_; }
    FlowState &stateOf(const ClientFace &client);
    static Clock::duration liveWindow(const FlowState &state);
    static bool live(const FlowState &state, Clock::time_point now);
    // Behind with output and not live: not ready for more.
    static bool idleReader(const Behind &entry, Clock::time_point now);
    static void measurePace(FlowState &state, std::size_t queued, Clock::time_point now);
    // Whether the queue would drain within kLagLimit at the client's pace;
    // so it is taken to until its pace is known.
    static bool drainsInTime(const FlowState &state, std::size_t queued);
    void hold(FlowState &state);
    void unhold(FlowState &state);
    void recount(const ClientFace &client, FlowState &state);
    void updateSharedMemory();
    void enforceBudget(Clock::time_point now, std::vector<Cut> &cuts);
    // Forgets a client that is to be cut, so that what it held no longer
    // counts while the verdicts are still to be applied.
    void condemn(ClientFace &client, CutReason reason, std::vector<Cut> &cuts);
    void removeBehind(ClientFace &client);

    // Clients whose queue is not empty, each knowing its place.
    std::vector<Behind> behind_;
    // The lag of clients that caught up while they had some, so that
    // emptying a queue now and then does not clear it; each falls as if it
    // were behind and not waited for, and goes at zero.
    std::unordered_map<ClientFace *, Clock::duration> caughtUpLag_;
    // When check() last ran, if it has: lag grows and falls between checks.
    std::optional<Clock::time_point> lastCheck_;
    int holders_ = 0;
    bool overBudget_ = false;
    // Memory each queue holds alone, summed.
    std::size_t ownMemory_ = 0;
    // Every queue holds a suffix of the same stream of broadcasts, so the
    // large shared chunks held by all of them together are those of the one
    // furthest behind. Raised as queues grow, counted exactly when checked.
    std::size_t sharedMemory_ = 0;
    std::size_t reserved_ = 0;
};
