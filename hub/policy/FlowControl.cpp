#include "FlowControl.h"

#include <algorithm>

FlowControl::FlowState &FlowControl::stateOf(const ClientFace &client)
{
    return behind_[std::size_t(client.policyMarks.behind)].state;
}

bool FlowControl::live(const FlowState &state, Clock::time_point now)
{
    return now - state.lastProgress < kLiveWindow;
}

bool FlowControl::liveClientBehind(std::size_t bytes, Clock::time_point now) const
{
    return std::ranges::any_of(behind_, [&](const Behind &entry) {
        return entry.client->queuedBytes() > bytes && live(entry.state, now);
    });
}

std::vector<Cut> FlowControl::queueGrew(ClientFace &client, Clock::time_point now)
{
    if (client.policyMarks.behind < 0) {
        client.policyMarks.behind = std::int32_t(behind_.size());
        behind_.push_back({&client, FlowState{.lastProgress = now}});
    }
    FlowState &state = stateOf(client);
    const std::size_t queued = client.queuedBytes();
    if (!state.aboveLow && queued > kLowMark) {
        state.aboveLow = true;
        state.aboveLowSince = now;
        state.sentSinceAboveLow = 0;
    }
    if (!state.holding && queued > kHighMark && live(state, now))
        hold(state);
    recount(client, state);
    sharedMemory_ = std::max(sharedMemory_, client.sharedBytes());
    std::vector<Cut> cuts;
    if (!overBudget_ && heldMemory() > kMemoryBudget)
        enforceBudget(now, cuts);
    return cuts;
}

void FlowControl::queueShrank(ClientFace &client, std::size_t sent, Clock::time_point now)
{
    if (client.policyMarks.behind < 0)
        return;
    FlowState &state = stateOf(client);
    state.lastProgress = now;
    state.sentSinceAboveLow += sent;
    recount(client, state);
    const std::size_t queued = client.queuedBytes();
    if (queued <= kLowMark) {
        state.aboveLow = false;
        if (state.holding)
            unhold(state);
    } else if (paused() && !state.holding) {
        // Reading again while the hub waits: it is waited for too.
        hold(state);
    }
    if (queued == 0)
        removeBehind(client);
}

void FlowControl::forget(ClientFace &client)
{
    if (client.policyMarks.behind < 0)
        return;
    FlowState &state = stateOf(client);
    if (state.holding)
        unhold(state);
    ownMemory_ -= state.countedMemory;
    removeBehind(client);
}

std::vector<ClientFace *> FlowControl::clientsBehind() const
{
    std::vector<ClientFace *> clients;
    clients.reserve(behind_.size());
    for (const Behind &entry : behind_)
        clients.push_back(entry.client);
    return clients;
}

std::vector<Cut> FlowControl::check(Clock::time_point now)
{
    std::vector<Cut> cuts;
    // A condemned client leaves behind_ by a swap with the last: the entry
    // now at `i` is looked at next.
    for (std::size_t i = 0; i < behind_.size();) {
        ClientFace &client = *behind_[i].client;
        FlowState &state = behind_[i].state;
        if (now - state.lastProgress > kStallTime) {
            condemn(client, CutReason::Stalled, cuts);
            continue;
        }
        if (state.aboveLow) {
            const auto late = std::chrono::duration<double>(now - state.aboveLowSince - kStallTime).count();
            if (late > 0 && double(state.sentSinceAboveLow) < late * double(kMinCatchUpRate)) {
                condemn(client, CutReason::Lagging, cuts);
                continue;
            }
        }
        if (state.holding && !live(state, now))
            unhold(state);
        ++i;
    }
    updateSharedMemory();
    if (heldMemory() > kMemoryBudget || overBudget_)
        enforceBudget(now, cuts);
    return cuts;
}

void FlowControl::hold(FlowState &state)
{
    state.holding = true;
    ++holders_;
}

void FlowControl::unhold(FlowState &state)
{
    state.holding = false;
    --holders_;
}

void FlowControl::recount(const ClientFace &client, FlowState &state)
{
    const std::size_t memory = client.ownMemory();
    ownMemory_ = ownMemory_ - state.countedMemory + memory;
    state.countedMemory = memory;
}

void FlowControl::condemn(ClientFace &client, CutReason reason, std::vector<Cut> &cuts)
{
    cuts.push_back({&client, reason});
    forget(client);
}

void FlowControl::removeBehind(ClientFace &client)
{
    // Swap with the last: the list's order means nothing.
    const auto index = std::size_t(client.policyMarks.behind);
    behind_[index] = behind_.back();
    behind_[index].client->policyMarks.behind = std::int32_t(index);
    behind_.pop_back();
    client.policyMarks.behind = -1;
    if (behind_.empty()) {
        sharedMemory_ = 0;
        overBudget_ = false; // nothing is queued any more
    }
}

void FlowControl::updateSharedMemory()
{
    sharedMemory_ = 0;
    for (const Behind &entry : behind_)
        sharedMemory_ = std::max(sharedMemory_, entry.client->sharedBytes());
}

void FlowControl::enforceBudget(Clock::time_point now, std::vector<Cut> &cuts)
{
    // A hub that waits on the budget resumes below three quarters of it, so
    // clients no longer live are cut until then, not just to below it.
    const std::size_t target = overBudget_ ? kMemoryBudget / 4 * 3 : kMemoryBudget;
    std::vector<ClientFace *> idle;
    for (const Behind &entry : behind_) {
        if (!live(entry.state, now))
            idle.push_back(entry.client);
    }
    std::ranges::sort(idle, [](const auto *a, const auto *b) { return a->queuedBytes() > b->queuedBytes(); });
    for (ClientFace *client : idle) {
        condemn(*client, CutReason::OverMemoryBudget, cuts);
        updateSharedMemory();
        if (heldMemory() <= target)
            break;
    }
    overBudget_ = heldMemory() > target;
}
