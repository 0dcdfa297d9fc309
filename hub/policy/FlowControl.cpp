#include "FlowControl.h"

#include <algorithm>
#include <utility>

FlowControl::FlowState &FlowControl::stateOf(const ClientFace &client)
{
    return behind_[std::size_t(client.policyMarks.behind)].state;
}

FlowControl::Clock::duration FlowControl::liveWindow(const FlowState &state)
{
    return std::clamp<Clock::duration>(kStepsLive * state.longestStep, kLiveWindow, kStallTime);
}

bool FlowControl::live(const FlowState &state, Clock::time_point now)
{
    return now - state.lastProgress < liveWindow(state);
}

bool FlowControl::idleReader(const Behind &entry, Clock::time_point now)
{
    return entry.client->queuedBytes() > 0 && !live(entry.state, now);
}

void FlowControl::measurePace(FlowState &state, std::size_t queued, Clock::time_point now)
{
    if (queued < state.lastQueued)
        state.sentSince += state.lastQueued - queued;
    state.lastQueued = queued;
    const Clock::duration measured = now - state.paceSince;
    if (measured < std::max<Clock::duration>(kRateWindow, state.longestStep))
        return;
    state.pace = double(state.sentSince) / std::chrono::duration<double>(measured).count();
    state.paceSince = now;
    state.sentSince = 0;
}

bool FlowControl::drainsInTime(const FlowState &state, std::size_t queued)
{
    return !state.pace || double(queued) <= *state.pace * std::chrono::duration<double>(kLagLimit).count();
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
        FlowState state;
        state.lastProgress = state.paceSince = now;
        if (const auto found = caughtUpLag_.find(&client); found != caughtUpLag_.end()) {
            state.lag = found->second;
            caughtUpLag_.erase(found);
        }
        client.policyMarks.behind = std::int32_t(behind_.size());
        behind_.push_back({&client, state});
    }
    FlowState &state = stateOf(client);
    const std::size_t queued = client.queuedBytes();
    state.lastQueued = queued;
    if (!state.holding && queued > kHighMark && live(state, now))
        hold(state);
    recount(client, state);
    sharedMemory_ = std::max(sharedMemory_, client.sharedBytes());
    std::vector<Cut> cuts;
    if (!overBudget_ && heldMemory() > kMemoryBudget)
        enforceBudget(now, cuts);
    return cuts;
}

void FlowControl::queueShrank(ClientFace &client, Clock::time_point now)
{
    if (client.policyMarks.behind < 0)
        return;
    FlowState &state = stateOf(client);
    state.longestStep = std::max(state.longestStep, now - state.lastProgress);
    state.lastProgress = now;
    recount(client, state);
    const std::size_t queued = client.queuedBytes();
    measurePace(state, queued, now);
    if (queued <= kLowMark) {
        if (state.holding)
            unhold(state);
    } else if (paused() && !state.holding) {
        // Reading again while the hub waits: it is waited for too.
        hold(state);
    }
    if (queued == 0 && client.heldBytes() == 0) {
        if (state.lag > Clock::duration{})
            caughtUpLag_[&client] = state.lag;
        removeBehind(client);
    }
}

void FlowControl::forget(ClientFace &client)
{
    if (client.policyMarks.behind < 0) {
        caughtUpLag_.erase(&client);
        return;
    }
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

std::vector<Cut> FlowControl::check(Clock::time_point now, int connections)
{
    // Checks come every kCheckInterval while anyone is behind; a first check
    // after a quiet spell, or one a busy hub ran late, counts no more than
    // the live window.
    const Clock::duration elapsed =
        lastCheck_ ? std::min<Clock::duration>(now - *lastCheck_, kLiveWindow) : Clock::duration{};
    lastCheck_ = now;
    // The room waits for its holders while they are no more than the
    // clients ready for more: those behind but live and not holding, and
    // those keeping up (not behind at all). While most of the room holds,
    // the flood is the room's pace, and nobody is to blame for it, unless
    // it would take them longer than the lag limit to catch up.
    const auto idle = std::ranges::count_if(behind_, [&](const Behind &entry) { return idleReader(entry, now); });
    const bool fewHold = holders_ <= connections - holders_ - int(idle);

    for (auto entry = caughtUpLag_.begin(); entry != caughtUpLag_.end();) {
        entry->second -= elapsed / 2;
        entry = entry->second > Clock::duration{} ? std::next(entry) : caughtUpLag_.erase(entry);
    }

    std::vector<Cut> cuts;
    // A condemned client leaves behind_ by a swap with the last: the entry
    // now at `i` is looked at next.
    for (std::size_t i = 0; i < behind_.size();) {
        ClientFace &client = *behind_[i].client;
        FlowState &state = behind_[i].state;
        // What it holds of its peer's input is for the budget alone: only
        // output can stall; and a handshake's time is the door's to judge.
        if (client.queuedBytes() > 0 && now - state.lastProgress > kStallTime && !client.handshaking()) {
            condemn(client, CutReason::Stalled, cuts);
            continue;
        }
        measurePace(state, client.queuedBytes(), now);
        if (paused() && state.holding && (fewHold || !drainsInTime(state, client.queuedBytes())))
            state.lag += elapsed;
        else
            state.lag = std::max(Clock::duration{}, state.lag - elapsed / 2);
        if (state.lag > kLagLimit) {
            condemn(client, CutReason::Lagging, cuts);
            continue;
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
    // Largest first, by the sizes as they are now: a queue another thread
    // sends from shrinks meanwhile, and a sort that read it again and again
    // would be given no consistent order (and run past its range).
    // What a connection holds of its peer's input (a message not yet whole,
    // a handshake) is nobody's output: it goes like an idle reader's queue,
    // live or not, for cutting it loses no reader a byte.
    std::vector<std::pair<std::size_t, ClientFace *>> idle;
    // Every client behind by the shared bytes it holds, looked at once too:
    // only the one furthest behind decides what the shared chunks count, and
    // after a cut the next is the heap's top, not a look at every client
    // (the queues of a room behind together often hold the same, and each
    // cut would then look at all the others).
    std::vector<std::pair<std::size_t, ClientFace *>> shared;
    shared.reserve(behind_.size());
    for (const Behind &entry : behind_) {
        const std::size_t held = entry.client->heldBytes();
        if (held > 0 || !live(entry.state, now))
            idle.emplace_back(entry.client->queuedBytes() + held, entry.client);
        shared.emplace_back(entry.client->sharedBytes(), entry.client);
    }
    // A heap, not a sort: a flood of handshakes past the budget cuts one at
    // a time among thousands, each time a new one grows.
    const auto bySize = [](const auto &a, const auto &b) { return a.first < b.first; };
    std::ranges::make_heap(idle, bySize);
    std::ranges::make_heap(shared, bySize);
    while (!idle.empty()) {
        std::ranges::pop_heap(idle, bySize);
        ClientFace &client = *idle.back().second;
        const std::size_t itsShared = client.sharedBytes();
        idle.pop_back();
        condemn(client, CutReason::OverMemoryBudget, cuts);
        if (itsShared >= sharedMemory_) {
            // The condemned are forgotten (no place behind): passed over.
            while (!shared.empty() && shared.front().second->policyMarks.behind < 0) {
                std::ranges::pop_heap(shared, bySize);
                shared.pop_back();
            }
            sharedMemory_ = shared.empty() ? 0 : shared.front().first;
        }
        if (heldMemory() <= target)
            break;
    }
    overBudget_ = heldMemory() > target;
}
