#include "CostPacing.h"

#include "FlowControl.h"

#include <algorithm>

void CostPacing::charge(ClientFace &client, std::size_t bytes, Clock::time_point now)
{
    if (bytes == 0)
        return;
    advance(now);
    Busy &busy = busy_[&client];
    busy.cost.current += double(bytes);
    total_.current += double(bytes);
    // The hub's queues are looked at only for a client over its share, so a
    // client within it costs a lookup and two additions per read.
    if (busy.paced || !overShare(busy, now) || !flow_.liveClientBehind(kCongestedMark, now))
        return;
    if (!busy.held())
        ++held_;
    busy.paced = true;
}

void CostPacing::chargeHistory(Clock::duration time, Clock::time_point now)
{
    refill(now);
    lastReply_ = std::min<Clock::duration>(time, kWindow);
    historyCredit_ -= lastReply_;
}

bool CostPacing::historyWaits(ClientFace &client, Clock::time_point now)
{
    refill(now);
    if (historyCredit_ >= Clock::duration::zero())
        return false;
    return busy_.size() > (busy_.contains(&client) ? 1u : 0u);
}

void CostPacing::awaitTurn(ClientFace &client)
{
    Busy &busy = busy_[&client];
    if (busy.awaitsTurn)
        return;
    if (!busy.held())
        ++held_;
    busy.awaitsTurn = true;
    busy.ticket = nextTicket_++;
    turns_.push_back({&client, busy.ticket});
}

std::size_t CostPacing::replaysMayGo(std::size_t waiting, Clock::time_point now)
{
    advance(now);
    refill(now);
    if (busy_.empty())
        return waiting;
    if (historyCredit_ <= Clock::duration::zero())
        return 0;
    if (lastReplay_ <= Clock::duration::zero())
        return std::min<std::size_t>(waiting, 1);
    return std::min<std::size_t>(waiting, std::max<std::size_t>(1, std::size_t(historyCredit_ / lastReplay_)));
}

void CostPacing::chargeReplays(Clock::duration time, std::size_t count, Clock::time_point now)
{
    refill(now);
    time = std::min<Clock::duration>(time, kWindow);
    historyCredit_ -= time;
    if (count > 0)
        lastReplay_ = std::max<Clock::duration>(time / std::ptrdiff_t(count), Clock::duration(1));
}

bool CostPacing::holds(ClientFace &client) const
{
    if (held_ == 0)
        return false;
    const auto found = busy_.find(&client);
    return found != busy_.end() && found->second.held();
}

bool CostPacing::light(ClientFace &client, Clock::time_point now, int connections)
{
    advance(now);
    const auto found = busy_.find(&client);
    return found == busy_.end() || costOf(found->second.cost, now) <= double(kLightBytes) * connections;
}

void CostPacing::forget(ClientFace &client)
{
    const auto found = busy_.find(&client);
    if (found == busy_.end())
        return;
    if (found->second.held())
        --held_;
    busy_.erase(found);
    if (held_ == 0)
        turns_.clear(); // nobody waits for a turn: what is left is left over
}

// Windows follow each other at fixed times; a cost moves to `previous` when
// its window ends and is gone after the next. A client with no cost in either
// window is no longer busy and its entry goes, unless it is held: it is let
// go by check(), which then finds its cost within any share.
void CostPacing::advance(Clock::time_point now)
{
    const auto windows = (now - windowStart_) / kWindow;
    if (windows <= 0)
        return;
    windowStart_ += windows * kWindow;
    auto roll = [windows](Cost &cost) {
        cost.previous = windows == 1 ? cost.current : 0;
        cost.current = 0;
    };
    roll(total_);
    for (auto entry = busy_.begin(); entry != busy_.end();) {
        roll(entry->second.cost);
        if (entry->second.cost.previous == 0 && !entry->second.held())
            entry = busy_.erase(entry);
        else
            ++entry;
    }
}

// The cost within the last kWindow: the current window's, and the part of the
// previous one that the sliding window still covers.
double CostPacing::costOf(const Cost &cost, Clock::time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - windowStart_) / kWindow;
    return cost.previous * (1 - elapsed) + cost.current;
}

bool CostPacing::overShare(const Busy &busy, Clock::time_point now) const
{
    return busy_.size() > 1 && costOf(busy.cost, now) * double(busy_.size()) > costOf(total_, now);
}

void CostPacing::refill(Clock::time_point now)
{
    const auto elapsed = std::chrono::duration_cast<Clock::duration>((now - lastRefill_) * kHistoryShare);
    lastRefill_ = now;
    historyCredit_ = std::min<Clock::duration>(historyCredit_ + elapsed, kHistoryBurst);
}

std::vector<ClientFace *> CostPacing::check(Clock::time_point now)
{
    advance(now);
    refill(now);
    const bool congested = flow_.liveClientBehind(kCongestedMark, now);
    std::vector<ClientFace *> released;
    for (auto &[client, busy] : busy_) {
        if (!busy.paced || (congested && overShare(busy, now)))
            continue;
        busy.paced = false;
        if (!busy.held()) {
            --held_;
            released.push_back(client);
        }
    }
    releaseTurns(released);
    return released;
}

// As many waiting clients as the bucket has credit for, each reckoned at
// what the last reply took; the replies, once read, take the credit itself.
void CostPacing::releaseTurns(std::vector<ClientFace *> &released)
{
    Clock::duration credit = historyCredit_;
    while (!turns_.empty() && credit > Clock::duration::zero()) {
        const Turn turn = turns_.front();
        turns_.pop_front();
        const auto found = busy_.find(turn.client);
        if (found == busy_.end() || !found->second.awaitsTurn || found->second.ticket != turn.ticket)
            continue; // it went
        ClientFace *client = turn.client;
        Busy &busy = found->second;
        credit -= lastReply_;
        busy.awaitsTurn = false;
        if (!busy.paced) {
            --held_;
            released.push_back(client);
        }
    }
}
