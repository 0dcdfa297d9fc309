#pragma once

#include "EventPoller.h"
#include "Replay.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

class QTimer;
class RoomPolicies;
class TServerClientWinSocket;

// The pages waiting for their replay, first come first, let go as the
// pacing allows (CostPacing.h): a batch at a time, the next once every
// replay of the batch has said what it cost. On the room's thread.
class ReplayLine final : public QObject {
    Q_OBJECT
public:
    // `serve` cuts a page's replay from the history and hands it over; it
    // tells done() what that took, at once or once its thread has said.
    using Serve = std::function<void(TServerClientWinSocket &, const ReplayAsk &)>;
    ReplayLine(RoomPolicies &policies, Serve serve, QObject *parent = nullptr);

    void wait(TServerClientWinSocket &client, ReplayAsk ask);
    // Cutting a replay of the batch took the relay's thread `time`; its
    // queueing is to come.
    void spent(EventPoller::Clock::duration time) { batchTime_ += time; }
    // A replay of the batch was queued, taking the relay's thread `spent`.
    void done(EventPoller::Clock::duration spent);
    // The client is closed: it leaves the line, passed over when its turn comes.
    void forget(TServerClientWinSocket &client) { waiting_.erase(&client); }

private:
    struct Waiting {
        ReplayAsk ask;
        std::uint64_t ticket = 0;
    };
    struct Turn {
        TServerClientWinSocket *client;
        std::uint64_t ticket;
    };
    void serveTurns();

    RoomPolicies &policies_;
    Serve serve_;
    QTimer *retry_;
    std::unordered_map<TServerClientWinSocket *, Waiting> waiting_;
    std::deque<Turn> line_;
    std::uint64_t nextTicket_ = 1;
    // The batch under way: how many have not yet said, and what they took.
    std::size_t due_ = 0;
    std::size_t batch_ = 0;
    EventPoller::Clock::duration batchTime_{};
    bool serving_ = false;
};
