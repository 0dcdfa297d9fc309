#pragma once

#include "ClientFace.h"

#include <chrono>
#include <cstddef>
#include <vector>

// Flow control, in the spirit of TCP's own: a client that keeps reading
// never loses a byte, and one that stops never holds the room up.
//
// - A client is live from when its queue begins to fill, and then while bytes
//   left its queue within kLiveWindow. While a live client has more than
//   kHighMark queued, the hub takes no new chunks (no reads, so no relays
//   and no history replies) until every live client is back at or below
//   kLowMark. Senders wait in TCP meanwhile; accepts, queued sends, timers
//   and the window go on.
// - A client whose queue made no progress for kStallTime is cut; so is one
//   that has stayed above kLowMark for longer than kStallTime and has sent,
//   since it passed that mark, less than kMinCatchUpRate for each second
//   beyond that grace (a crawler: it reads, too slowly ever to catch up). A
//   reader doing kMinCatchUpRate or more is never cut, however far a flood
//   put it behind.
// - The hub's queues together hold at most kMemoryBudget: past it, clients
//   that are not live are cut, furthest behind first; if live ones alone
//   hold that much, the hub takes no new chunks until they are under
//   three quarters of it.
// - Cut means reset: the client learns at once, and nothing more is sent.
//
// The rules are kept here and applied by the server: every call is given
// the time, and a cut comes back as a verdict, the client forgotten at once.
// Only clients whose queue is not empty are known: a client that keeps up,
// the usual case, costs nothing but its mark on ClientFace.
class FlowControl final {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kHighMark = 4 << 20;
    static constexpr std::size_t kLowMark = 1 << 20;
    static constexpr std::chrono::milliseconds kLiveWindow{1000};
    static constexpr std::chrono::milliseconds kStallTime{5000};
    static constexpr std::size_t kMinCatchUpRate = 512 << 10; // bytes per second
    static constexpr std::size_t kMemoryBudget = std::size_t(256) << 20;
    // How often clients that are behind are to be checked.
    static constexpr std::chrono::milliseconds kCheckInterval{100};

    // Whether the hub may take chunks now.
    bool paused() const { return holders_ > 0 || overBudget_; }
    // Whether any client is behind, so that check() has work.
    bool wantsChecks() const { return !behind_.empty(); }

    // Output went into the client's queue (it was empty, or it grew); what
    // the budget then asks to cut.
    [[nodiscard]] std::vector<Cut> queueGrew(ClientFace &client, Clock::time_point now);
    // `sent` queued bytes reached the kernel.
    void queueShrank(ClientFace &client, std::size_t sent, Clock::time_point now);
    // The client has closed.
    void forget(ClientFace &client);

    // The clients with output queued. Linux reports a socket writable only
    // once a third of its send buffer is free, so the server flushes each
    // (reporting what left as queueShrank) before a check: a reader's
    // progress is then seen within one check interval.
    std::vector<ClientFace *> clientsBehind() const;
    // Judges every client behind: stalled, crawling, past the budget.
    [[nodiscard]] std::vector<Cut> check(Clock::time_point now);

    // Whether a client that is still reading has more than `bytes` queued:
    // the hub's output, not what it is sent, is what is short then.
    bool liveClientBehind(std::size_t bytes, Clock::time_point now) const;

private:
    // What is known of one client that is behind (its queue is not empty).
    struct FlowState {
        // When bytes last left the queue, or it last began to fill.
        Clock::time_point lastProgress{};
        // Since when the queue has been above the low mark, and what it has
        // sent since; aboveLow is false while it is at or below the mark.
        bool aboveLow = false;
        Clock::time_point aboveLowSince{};
        std::size_t sentSinceAboveLow = 0;
        // The hub is waiting for this client to catch up.
        bool holding = false;
        // Own memory of the queue as last counted into the hub's total.
        std::size_t countedMemory = 0;
    };
    struct Behind {
        ClientFace *client;
        FlowState state;
    };

    // What the hub's queues hold, as the budget counts it.
    std::size_t heldMemory() const { return ownMemory_ + sharedMemory_; }
    FlowState &stateOf(const ClientFace &client);
    static bool live(const FlowState &state, Clock::time_point now);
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
    int holders_ = 0;
    bool overBudget_ = false;
    // Memory each queue holds alone, summed.
    std::size_t ownMemory_ = 0;
    // Every queue holds a suffix of the same stream of broadcasts, so the
    // large shared chunks held by all of them together are those of the one
    // furthest behind. Raised as queues grow, counted exactly when checked.
    std::size_t sharedMemory_ = 0;
};
