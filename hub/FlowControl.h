#pragma once

#include "EventPoller.h"

#include <QObject>

#include <chrono>
#include <cstddef>
#include <vector>

class QTimer;
class TServerClientWinSocket;

// Flow control, in the spirit of TCP's own: a client that keeps reading
// never loses a byte, and one that stops never holds the room up.
//
// - A client is live while bytes left its queue within kLiveWindow. While a
//   live client has more than kHighMark queued, the hub takes no new chunks
//   (no reads, so no relays and no history replies) until every live client
//   is back at or below kLowMark. Senders wait in TCP meanwhile; accepts,
//   queued sends, timers and the window go on.
// - A client whose queue made no progress for kStallTime is cut; so is one
//   that has stayed above kLowMark for longer than kStallTime while sending
//   on less than kMinCatchUpRate on average after that grace (a crawler: it
//   reads, too slowly ever to catch up). A reader doing kMinCatchUpRate or
//   more is never cut, however far a flood put it behind.
// - The hub's queues together hold at most kMemoryBudget: past it, clients
//   that are not live are cut, furthest behind first; if live ones alone
//   hold that much, the hub takes no new chunks until they are under
//   three quarters of it.
// - Cut means reset: the client learns at once, and nothing more is sent.
//
// While the hub takes no chunks, a client that reports readable loses its
// read interest (one epoll_ctl), and gets it back when the hub resumes: an
// idle client costs nothing, however long the wait.
class FlowControl final : public QObject {
    Q_OBJECT
public:
    using Clock = EventPoller::Clock;

    static constexpr std::size_t kHighMark = 4 << 20;
    static constexpr std::size_t kLowMark = 1 << 20;
    static constexpr std::chrono::milliseconds kLiveWindow{1000};
    static constexpr std::chrono::milliseconds kStallTime{5000};
    static constexpr std::size_t kMinCatchUpRate = 512 << 10; // bytes per second
    static constexpr std::size_t kMemoryBudget = std::size_t(256) << 20;
    // How often clients that are behind are looked at.
    static constexpr std::chrono::milliseconds kCheckInterval{100};

    explicit FlowControl(EventPoller &poller, QObject *parent = nullptr);

    // Whether the hub may take chunks now.
    bool paused() const { return holders_ > 0 || overBudget_; }
    // The client may not be read now: its read interest goes until resume.
    void park(TServerClientWinSocket &client);

    void queueGrew(TServerClientWinSocket &client);
    void queueShrank(TServerClientWinSocket &client, std::size_t sent);
    void forget(TServerClientWinSocket &client);

    // Gives parked clients their read interest back, unless the hub waits.
    void resumeIfClear();

    // Whether a client that is still reading has more than `bytes` queued:
    // the hub's output, not what it is sent, is what is short then.
    bool liveClientBehind(std::size_t bytes) const;

private:
    // What the hub's queues hold, as the budget counts it.
    std::size_t heldMemory() const;
    // What is known of one client that is behind (its queue is not empty).
    // Kept only while it is, beside it in behind_: a client that keeps up,
    // the usual case, costs no more than its place in that list (an index).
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
        TServerClientWinSocket *client;
        FlowState state;
    };
    FlowState &stateOf(const TServerClientWinSocket &client);
    bool live(const FlowState &state, Clock::time_point now) const;
    void hold(FlowState &state);
    void unhold(FlowState &state);
    void recount(const TServerClientWinSocket &client, FlowState &state);
    void updateSharedMemory();
    void check();
    void enforceBudget(Clock::time_point now);
    void unparkAll();
    void removeBehind(TServerClientWinSocket &client);

    EventPoller &poller_;
    QTimer *checkTimer_;
    // Clients whose queue is not empty, each knowing its place.
    std::vector<Behind> behind_;
    std::vector<TServerClientWinSocket *> parked_;
    int holders_ = 0;
    bool overBudget_ = false;
    // Memory each queue holds alone, summed.
    std::size_t ownMemory_ = 0;
    // Every queue holds a suffix of the same stream of broadcasts, so the
    // large shared chunks held by all of them together are those of the one
    // furthest behind. Raised as queues grow, counted exactly when checked.
    std::size_t sharedMemory_ = 0;
};
