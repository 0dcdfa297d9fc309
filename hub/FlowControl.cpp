/*
 * Decides from the growth and draining of client output queues when reading must wait and which
 * clients are cut. queueGrew enters a client in behind_, and queueShrank takes it out once its
 * queue is empty; behindIndex_ ties the client to its entry and is -1 without one. Both keep the
 * holder count and memory totals current, and paused() follows from them. A timer that runs only
 * while behind_ has entries finds what no queue event reports, such as stalls and slow readers.
 * Parked clients read again once no cause to wait is left.
 */
#include "FlowControl.h"

#include "TServerClientWinSocket.h"

#include <QTimer>

#include <algorithm>

FlowControl::FlowControl(EventPoller &poller, QObject *parent)
    : QObject(parent), poller_(poller), checkTimer_(new QTimer(this))
{
    checkTimer_->setInterval(kCheckInterval);
    connect(checkTimer_, &QTimer::timeout, this, &FlowControl::check);
}

std::size_t FlowControl::heldMemory() const
{
    return ownMemory_ + sharedMemory_;
}

// The client must be listed, since an index of -1 would be cast to a huge one. The reference is
// good only until behind_ gains or loses an entry.
FlowControl::FlowState &FlowControl::stateOf(const TServerClientWinSocket &client)
{
    return behind_[std::size_t(client.behindIndex_)].state;
}

bool FlowControl::live(const FlowState &state, Clock::time_point now) const
{
    return now - state.lastProgress < kLiveWindow;
}

bool FlowControl::liveClientBehind(std::size_t bytes) const
{
    const Clock::time_point now = poller_.now();
    return std::ranges::any_of(behind_, [&](const Behind &entry) {
        return entry.client->queuedBytes() > bytes && live(entry.state, now);
    });
}

void FlowControl::park(TServerClientWinSocket &client)
{
    // Suspending fails if the client got closed on the way, so only a success is listed, and an
    // already suspended client is not listed twice.
    if (client.readingSuspended() || !client.suspendReading())
        return;
    parked_.push_back(&client);
}

void FlowControl::queueGrew(TServerClientWinSocket &client)
{
    const Clock::time_point now = poller_.now();
    if (client.behindIndex_ < 0) {
        client.behindIndex_ = qsizetype(behind_.size());
        // The fresh timestamp makes a client count as live for its first second behind, even
        // before any queued byte has left.
        behind_.push_back({&client, FlowState{.lastProgress = now}});
        if (!checkTimer_->isActive())
            checkTimer_->start();
    }
    FlowState &state = stateOf(client);
    const std::size_t queued = client.queuedBytes();
    if (!state.aboveLow && queued > kLowMark) {
        state.aboveLow = true;
        state.aboveLowSince = now;
        state.sentSinceAboveLow = 0;
    }
    // Holding starts above 4 MiB and ends at 1 MiB or less, so a queue hovering around one mark
    // does not keep pausing and resuming the hub.
    if (!state.holding && queued > kHighMark && live(state, now))
        hold(state);
    recount(client, state);
    sharedMemory_ = std::max(sharedMemory_, client.queue().sharedBytes());
    // Once the flag is set, further growth skips the sort and the cuts; the periodic check takes
    // over.
    if (!overBudget_ && heldMemory() > kMemoryBudget)
        enforceBudget(now);
}

void FlowControl::queueShrank(TServerClientWinSocket &client, std::size_t sent)
{
    if (client.behindIndex_ < 0)
        return;
    FlowState &state = stateOf(client);
    state.lastProgress = poller_.now();
    state.sentSinceAboveLow += sent;
    // removeBehind leaves ownMemory_ alone, so the total must be settled while the entry still
    // exists.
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
    if (client.queue().empty())
        removeBehind(client);
    resumeIfClear();
}

void FlowControl::forget(TServerClientWinSocket &client)
{
    if (client.behindIndex_ >= 0) {
        FlowState &state = stateOf(client);
        if (state.holding)
            unhold(state);
        // The queue is already cleared when a closing client is reported, so the amount to
        // subtract comes from the last count.
        ownMemory_ -= state.countedMemory;
        removeBehind(client);
    }
    std::erase(parked_, &client);
    resumeIfClear();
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

void FlowControl::recount(const TServerClientWinSocket &client, FlowState &state)
{
    const std::size_t memory = client.queue().ownMemory();
    ownMemory_ = ownMemory_ - state.countedMemory + memory;
    state.countedMemory = memory;
}

void FlowControl::removeBehind(TServerClientWinSocket &client)
{
    // Swap with the last: the list's order means nothing.
    const auto index = std::size_t(client.behindIndex_);
    behind_[index] = behind_.back();
    behind_[index].client->behindIndex_ = qsizetype(index);
    behind_.pop_back();
    // Written after the moved entry's index: if the client was itself last, both writes hit the
    // same field and -1 must win.
    client.behindIndex_ = -1;
    if (behind_.empty()) {
        checkTimer_->stop();
        overBudget_ = false; // nothing is queued any more
    }
}

void FlowControl::updateSharedMemory()
{
    sharedMemory_ = 0;
    for (const Behind &entry : behind_)
        sharedMemory_ = std::max(sharedMemory_, entry.client->queue().sharedBytes());
}

void FlowControl::check()
{
    const Clock::time_point now = Clock::now();
    // Cutting takes a client out of behind_: work on a list of the clients.
    std::vector<TServerClientWinSocket *> clients;
    clients.reserve(behind_.size());
    for (const Behind &entry : behind_)
        clients.push_back(entry.client);
    for (TServerClientWinSocket *client : clients) {
        if (client->behindIndex_ < 0)
            continue;
        // Linux reports a socket writable only once a third of its send
        // buffer is free; a send now takes whatever room the peer's reading
        // has made since, so a reader's progress is seen within one check.
        client->drainQueue();
        // The drain may have emptied the queue or closed the client, and its entry is then gone.
        if (client->behindIndex_ < 0)
            continue;
        FlowState &state = stateOf(*client);
        if (now - state.lastProgress > kStallTime) {
            client->cut(CutReason::Stalled);
            continue;
        }
        if (state.aboveLow) {
            const auto late = std::chrono::duration<double>(now - state.aboveLowSince - kStallTime).count();
            // Seven seconds above the low mark is 2 s late, so at least 1 MiB must have left since
            // the crossing. Bytes sent during the grace count too.
            if (late > 0 && double(state.sentSinceAboveLow) < late * double(kMinCatchUpRate)) {
                client->cut(CutReason::Lagging);
                continue;
            }
        }
        // A holder without progress for a second stops delaying the others, well before the stall
        // limit cuts it.
        if (state.holding && !live(state, now))
            unhold(state);
    }
    updateSharedMemory();
    if (heldMemory() > kMemoryBudget || overBudget_)
        enforceBudget(now);
    resumeIfClear();
}

void FlowControl::enforceBudget(Clock::time_point now)
{
    // A hub that waits on the budget resumes below three quarters of it, so
    // clients no longer live are cut until then, not just to below it.
    const std::size_t target = overBudget_ ? kMemoryBudget / 4 * 3 : kMemoryBudget;
    std::vector<TServerClientWinSocket *> idle;
    for (const Behind &entry : behind_) {
        if (!live(entry.state, now))
            idle.push_back(entry.client);
    }
    std::sort(idle.begin(), idle.end(),
              [](const auto *a, const auto *b) { return a->queuedBytes() > b->queuedBytes(); });
    for (TServerClientWinSocket *client : idle) {
        client->cut(CutReason::OverMemoryBudget);
        // The client just cut may have been the one that set the shared maximum, so it is measured
        // again before the comparison.
        updateSharedMemory();
        if (heldMemory() <= target)
            break;
    }
    // With 257 MiB left after the first cuts the hub waits, and later calls aim at 192 MiB; at 200
    // MiB it still waits.
    overBudget_ = heldMemory() > target;
}

void FlowControl::resumeIfClear()
{
    if (!paused() && !parked_.empty())
        unparkAll();
}

void FlowControl::unparkAll()
{
    // Resuming one may close it (the kernel refused), which edits parked_.
    const std::vector<TServerClientWinSocket *> clients = std::exchange(parked_, {});
    for (TServerClientWinSocket *client : clients) {
        if (client->connected())
            client->resumeReading();
    }
}
