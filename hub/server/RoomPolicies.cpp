#include "RoomPolicies.h"

#include "Relay.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kGiveBackDrop = std::size_t(64) << 20;

// Every face the policies are given is a connection of this room's.
TServerClientWinSocket &connectionOf(ClientFace *face)
{
    return static_cast<TServerClientWinSocket &>(*face);
}

} // namespace

RoomPolicies::RoomPolicies(EventPoller &poller, QObject *parent)
    : QObject(parent), poller_(poller), pacing_(flow_, EventPoller::Clock::now()), flowChecks_(new QTimer(this)),
      pacingChecks_(new QTimer(this)), giveBack_(new QTimer(this))
{
    giveBack_->setSingleShot(true);
    giveBack_->setInterval(std::chrono::seconds(1));
    connect(giveBack_, &QTimer::timeout, this, &RoomPolicies::giveBack);
    flowChecks_->setInterval(FlowControl::kCheckInterval);
    connect(flowChecks_, &QTimer::timeout, this, &RoomPolicies::checkFlow);
    pacingChecks_->setInterval(CostPacing::kCheckInterval);
    connect(pacingChecks_, &QTimer::timeout, this, &RoomPolicies::checkPacing);
}

std::optional<Refusal> RoomPolicies::judge(const PeerAddress &peer)
{
    const std::optional<Refusal> refusal = admission_.judge(peer);
    if (refusal)
        tally_.count(*refusal);
    return refusal;
}

void RoomPolicies::admitted(TServerClientWinSocket &client, const PeerAddress &peer)
{
    admission_.admitted(client, peer);
}

bool RoomPolicies::mayRead(TServerClientWinSocket &client)
{
    // While flow control waits, a client whose chunks cost little is read
    // all the same: what it adds to the queues is small, and the room stays
    // a room for those who only chat.
    if (flow_.paused() && !pacing_.light(client, poller_.now(), admission_.open())) {
        if (!client.holds(ReadHold::Flow)) {
            // Listed first: a kernel that refuses the hold closes the
            // client, which the sweep then takes out.
            flowHeld_.push_back(&client);
            client.hold(ReadHold::Flow);
        }
        return false;
    }
    if (pacing_.holds(client)) {
        client.hold(ReadHold::Pacing);
        return false;
    }
    // Only while history replies are over their share is a client's next
    // chunk looked at before it is read: one more system call, and only then.
    if (pacing_.historyWaits(client, poller_.now()) && client.FirstWaitingByte() == kHistoryRequest) {
        pacing_.awaitTurn(client);
        client.hold(ReadHold::Pacing);
        startPacingChecks();
        return false;
    }
    return true;
}

void RoomPolicies::charge(TServerClientWinSocket &client, std::size_t bytes)
{
    // A client its own relay closed is forgotten already.
    if (!client.connected())
        return;
    pacing_.charge(client, bytes, poller_.now());
    startPacingChecks();
}

void RoomPolicies::chargeHistory(EventPoller::Clock::duration time)
{
    pacing_.chargeHistory(time, poller_.now());
}

void RoomPolicies::queueGrew(TServerClientWinSocket &client)
{
    apply(flow_.queueGrew(client, poller_.now()));
    startFlowChecks();
    noteMemory();
}

void RoomPolicies::queueShrank(TServerClientWinSocket &client)
{
    flow_.queueShrank(client, poller_.now());
    resumeIfClear();
    noteMemory();
}

void RoomPolicies::closed(TServerClientWinSocket &client)
{
    admission_.left(client);
    flow_.forget(client);
    pacing_.forget(client);
    resumeIfClear();
    noteMemory();
}

void RoomPolicies::noteMemory()
{
    const std::size_t now = flow_.memoryInUse();
    memoryPeak_ = std::max(memoryPeak_, now);
    if (memoryPeak_ - now >= kGiveBackDrop && !giveBack_->isActive())
        giveBack_->start();
}

void RoomPolicies::giveBack()
{
    // One arena serves every thread when there are several (useOneAllocatorArena).
    malloc_trim(0);
    memoryPeak_ = flow_.memoryInUse();
}

void RoomPolicies::checkFlow()
{
    const EventPoller::Clock::time_point now = poller_.stamp();
    // Connections are freed only between batches, never during a check,
    // so every client named here stays valid while it is flushed.
    for (ClientFace *face : flow_.clientsBehind()) {
        TServerClientWinSocket &client = connectionOf(face);
        if (!client.connected())
            continue;
        if (client.flush() > 0 && client.connected())
            flow_.queueShrank(client, now);
    }
    apply(flow_.check(now, admission_.open()));
    resumeIfClear();
    noteMemory();
    if (!flow_.wantsChecks())
        flowChecks_->stop();
}

void RoomPolicies::checkPacing()
{
    for (ClientFace *face : pacing_.check(poller_.stamp()))
        connectionOf(face).unhold(ReadHold::Pacing);
    if (!pacing_.wantsChecks())
        pacingChecks_->stop();
}

void RoomPolicies::apply(const std::vector<Cut> &cuts)
{
    for (const Cut &cut : cuts)
        connectionOf(cut.client).cut(cut.reason);
}

void RoomPolicies::startFlowChecks()
{
    if (flow_.wantsChecks() && !flowChecks_->isActive())
        flowChecks_->start();
}

void RoomPolicies::startPacingChecks()
{
    if (pacing_.wantsChecks() && !pacingChecks_->isActive())
        pacingChecks_->start();
}

void RoomPolicies::resumeIfClear()
{
    if (flow_.paused() || flowHeld_.empty())
        return;
    // A client whose interest the kernel refuses is closed; one closed while it
    // was held is the sweep's.
    for (TServerClientWinSocket *client : std::exchange(flowHeld_, {})) {
        if (client->connected())
            client->unhold(ReadHold::Flow);
    }
}
