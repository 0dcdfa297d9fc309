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

bool FlowControl::live(const TServerClientWinSocket &client, Clock::time_point now) const
{
    return now - client.flow.lastProgress < kLiveWindow;
}

void FlowControl::park(TServerClientWinSocket &client)
{
    if (client.readingSuspended() || !client.suspendReading())
        return;
    parked_.push_back(&client);
}

void FlowControl::queueGrew(TServerClientWinSocket &client)
{
    FlowState &flow = client.flow;
    const Clock::time_point now = poller_.now();
    if (flow.behindIndex < 0) {
        flow.behindIndex = qsizetype(behind_.size());
        behind_.push_back(&client);
        flow.lastProgress = now;
        if (!checkTimer_->isActive())
            checkTimer_->start();
    }
    const std::size_t queued = client.queuedBytes();
    if (!flow.aboveLow && queued > kLowMark) {
        flow.aboveLow = true;
        flow.aboveLowSince = now;
        flow.sentSinceAboveLow = 0;
    }
    if (!flow.holding && queued > kHighMark && live(client, now))
        hold(client);
    recount(client);
    sharedMemory_ = std::max(sharedMemory_, client.queue().sharedBytes());
    if (!overBudget_ && heldMemory() > kMemoryBudget)
        enforceBudget(now);
}

void FlowControl::queueShrank(TServerClientWinSocket &client, std::size_t sent)
{
    FlowState &flow = client.flow;
    if (flow.behindIndex < 0)
        return;
    flow.lastProgress = poller_.now();
    flow.sentSinceAboveLow += sent;
    recount(client);
    const std::size_t queued = client.queuedBytes();
    if (queued <= kLowMark) {
        flow.aboveLow = false;
        if (flow.holding)
            unhold(client);
    } else if (paused() && !flow.holding) {
        // Reading again while the hub waits: it is waited for too.
        hold(client);
    }
    if (client.queue().empty())
        removeBehind(client);
    resumeIfClear();
}

void FlowControl::forget(TServerClientWinSocket &client)
{
    if (client.flow.holding)
        unhold(client);
    if (client.flow.behindIndex >= 0)
        removeBehind(client);
    ownMemory_ -= client.flow.countedMemory;
    client.flow.countedMemory = 0;
    std::erase(parked_, &client);
    resumeIfClear();
}

void FlowControl::hold(TServerClientWinSocket &client)
{
    client.flow.holding = true;
    ++holders_;
}

void FlowControl::unhold(TServerClientWinSocket &client)
{
    client.flow.holding = false;
    --holders_;
}

void FlowControl::recount(TServerClientWinSocket &client)
{
    const std::size_t memory = client.queue().ownMemory();
    ownMemory_ = ownMemory_ - client.flow.countedMemory + memory;
    client.flow.countedMemory = memory;
}

void FlowControl::removeBehind(TServerClientWinSocket &client)
{
    // Swap with the last: the list's order means nothing.
    const qsizetype index = client.flow.behindIndex;
    TServerClientWinSocket *last = behind_.back();
    behind_[std::size_t(index)] = last;
    last->flow.behindIndex = index;
    behind_.pop_back();
    client.flow = FlowState{.countedMemory = client.flow.countedMemory};
    if (behind_.empty()) {
        checkTimer_->stop();
        overBudget_ = false; // nothing is queued any more
    }
}

void FlowControl::check()
{
    const Clock::time_point now = Clock::now();
    // Cutting takes a client out of behind_: work on a copy.
    const std::vector<TServerClientWinSocket *> clients = behind_;
    for (TServerClientWinSocket *client : clients) {
        if (!client->connected())
            continue;
        const FlowState &flow = client->flow;
        if (now - flow.lastProgress > kStallTime) {
            client->Cut();
            continue;
        }
        if (flow.aboveLow) {
            const auto late = std::chrono::duration<double>(now - flow.aboveLowSince - kStallTime).count();
            if (late > 0 && double(flow.sentSinceAboveLow) < late * double(kMinCatchUpRate)) {
                client->Cut();
                continue;
            }
        }
        if (flow.holding && !live(*client, now))
            unhold(*client);
    }
    sharedMemory_ = 0;
    for (const TServerClientWinSocket *client : behind_)
        sharedMemory_ = std::max(sharedMemory_, client->queue().sharedBytes());
    if (heldMemory() > kMemoryBudget)
        enforceBudget(now);
    else if (overBudget_ && heldMemory() <= kMemoryBudget / 4 * 3)
        overBudget_ = false;
    resumeIfClear();
}

void FlowControl::enforceBudget(Clock::time_point now)
{
    std::vector<TServerClientWinSocket *> idle;
    for (TServerClientWinSocket *client : behind_) {
        if (!live(*client, now))
            idle.push_back(client);
    }
    std::sort(idle.begin(), idle.end(),
              [](const auto *a, const auto *b) { return a->queuedBytes() > b->queuedBytes(); });
    for (TServerClientWinSocket *client : idle) {
        client->Cut();
        sharedMemory_ = 0;
        for (const TServerClientWinSocket *other : behind_)
            sharedMemory_ = std::max(sharedMemory_, other->queue().sharedBytes());
        if (heldMemory() <= kMemoryBudget)
            return;
    }
    overBudget_ = heldMemory() > kMemoryBudget;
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
