#include "ReplayLine.h"

#include "CostPacing.h"
#include "RoomPolicies.h"

#include <QTimer>

ReplayLine::ReplayLine(RoomPolicies &policies, Serve serve, QObject *parent)
    : QObject(parent), policies_(policies), serve_(std::move(serve)), retry_(new QTimer(this))
{
    retry_->setSingleShot(true);
    retry_->setInterval(CostPacing::kCheckInterval);
    connect(retry_, &QTimer::timeout, this, &ReplayLine::serveTurns);
}

void ReplayLine::wait(TServerClientWinSocket &client, ReplayAsk ask)
{
    const std::uint64_t ticket = nextTicket_++;
    waiting_[&client] = {std::move(ask), ticket};
    line_.push_back({&client, ticket});
    serveTurns();
}

void ReplayLine::done(EventPoller::Clock::duration spent)
{
    batchTime_ += spent;
    if (--due_ > 0)
        return;
    policies_.chargeReplays(batchTime_, batch_);
    batchTime_ = {};
    batch_ = 0;
    if (!serving_) // else the batch that is being let go goes on to the next
        serveTurns();
}

void ReplayLine::serveTurns()
{
    serving_ = true;
    while (due_ == 0) {
        // A client that left is passed over; its entry is not searched for.
        while (!line_.empty()) {
            const auto found = waiting_.find(line_.front().client);
            if (found != waiting_.end() && found->second.ticket == line_.front().ticket)
                break;
            line_.pop_front();
        }
        if (line_.empty())
            break;
        const std::size_t go = policies_.replaysMayGo(waiting_.size());
        if (go == 0) {
            retry_->start();
            break;
        }
        // Every waiting client has one entry of its ticket in the line.
        batch_ = due_ = go;
        for (std::size_t served = 0; served < go;) {
            const Turn turn = line_.front();
            line_.pop_front();
            const auto found = waiting_.find(turn.client);
            if (found == waiting_.end() || found->second.ticket != turn.ticket)
                continue;
            const ReplayAsk ask = std::move(found->second.ask);
            waiting_.erase(found);
            ++served;
            serve_(*turn.client, ask); // may say done() at once
        }
    }
    serving_ = false;
}
