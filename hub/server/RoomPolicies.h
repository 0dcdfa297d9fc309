#pragma once

#include "AdmissionControl.h"
#include "ConnectionTally.h"
#include "CostPacing.h"
#include "EventPoller.h"
#include "FlowControl.h"

#include <QObject>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

class QTimer;
class TServerClientWinSocket;

// The room's policies applied to its connections: admission at the door,
// flow control and pacing while they are served, every refusal and cut
// tallied. The policies judge; this acts on their verdicts once they have
// returned (cut this one, hold or give back that one's reading), so no policy
// ever sees a connection change under it. Each decision reads the time once
// and gives every policy it asks that same time.
class RoomPolicies final : public QObject {
    Q_OBJECT
public:
    explicit RoomPolicies(EventPoller &poller, QObject *parent = nullptr);

    // For connections admitted from now on.
    void setAdmission(AdmissionPolicy policy) { admission_.setPolicy(std::move(policy)); }
    const AdmissionPolicy &admission() const { return admission_.policy(); }
    std::size_t memoryInUse() const { return flow_.memoryInUse(); }
    void reserveMemory(std::size_t bytes) { flow_.reserve(bytes); }
    // Why a peer that connects now is refused, counted; nullopt admits it.
    std::optional<Refusal> judge(const PeerAddress &peer);
    // May raise std::bad_alloc, and then counts nothing.
    void admitted(TServerClientWinSocket &client, const PeerAddress &peer);

    // Whether the client may be read now; if not, its reading is held until
    // the policy that holds it lets go.
    bool mayRead(TServerClientWinSocket &client);
    bool takingChunks() const { return !flow_.paused(); }
    // `bytes` were sent or queued because of a chunk `client` sent.
    void charge(TServerClientWinSocket &client, std::size_t bytes);
    // Relaying a history reply took the relay's thread `time`.
    void chargeHistory(EventPoller::Clock::duration time);
    // Pages' replays, paced from the history replies' bucket (CostPacing.h).
    std::size_t replaysMayGo(std::size_t waiting) { return pacing_.replaysMayGo(waiting, poller_.now()); }
    void chargeReplays(EventPoller::Clock::duration time, std::size_t count)
    {
        pacing_.chargeReplays(time, count, poller_.now());
    }

    void queueGrew(TServerClientWinSocket &client);
    void queueShrank(TServerClientWinSocket &client);
    void cutting(CutReason reason) { tally_.count(reason); }
    void refused(Refusal reason) { tally_.count(reason); }
    void closed(TServerClientWinSocket &client);
    // Before the clients `chosen` says are freed, all closed: once for all
    // of them, so that each close costs no search.
    template <typename Predicate>
    void forgetSwept(const Predicate &chosen)
    {
        if (!flowHeld_.empty())
            std::erase_if(flowHeld_, [&](const TServerClientWinSocket *client) { return chosen(*client); });
    }

    const ConnectionTally &tally() const { return tally_; }

private:
    void checkFlow();
    void checkPacing();
    void apply(const std::vector<Cut> &cuts);
    void startFlowChecks();
    void startPacingChecks();
    // Gives back the reading that flow control held, unless the hub waits.
    void resumeIfClear();
    // Once what the budget counts has fallen by kGiveBackDrop from its peak
    // (a flood of handshakes or messages ended), the allocator is asked, a
    // moment later, to hand its free pages back to the system: otherwise
    // what the flood made it take stays the hub's.
    void noteMemory();
    void giveBack();

    EventPoller &poller_;
    FlowControl flow_;
    CostPacing pacing_;
    AdmissionControl admission_;
    ConnectionTally tally_;
    QTimer *flowChecks_;
    QTimer *pacingChecks_;
    QTimer *giveBack_;
    std::size_t memoryPeak_ = 0;
    // Clients whose reading flow control holds, to be given back together;
    // one that closed stays until forgetSwept().
    std::vector<TServerClientWinSocket *> flowHeld_;
};
