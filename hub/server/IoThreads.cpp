/*
 * Collects commands for each thread in staged_ and posts them in batches with send(), while inbox_
 * brings the threads' reports back. threads_, staged_ and served_ share one index, so start and
 * stop change them together.
 */
#include "IoThreads.h"

#include "EventPoller.h"

#include <algorithm>
#include <future>

IoThreads::IoThreads(EventPoller &poller, ConnectionRoom &room, Receive receive, QObject *parent)
    : QObject(parent), poller_(poller), room_(room)
{
    inbox_.watch(poller, std::move(receive));
}

IoThreads::~IoThreads()
{
    stop();
}

void IoThreads::start(int count)
{
    stop();
    // A count of 1 or less starts no thread; 4 starts four.
    for (int i = 0; count > 1 && i < count; ++i)
        threads_.push_back(std::make_unique<IoThread>(room_, inbox_));
    staged_.resize(threads_.size());
    served_.assign(threads_.size(), 0);
}

void IoThreads::stop()
{
    send();
    threads_.clear(); // each carries out what it was sent, then stops
    staged_.clear();
    served_.clear();
}

std::size_t IoThreads::next()
{
    // The first of equals wins: with 2, 1 and 1 clients it is thread 1.
    return std::size_t(std::ranges::min_element(served_) - served_.begin());
}

std::size_t IoThreads::serving() const
{
    return std::max<std::size_t>(1, std::size_t(std::ranges::count_if(served_, [](int count) { return count > 0; })));
}

void IoThreads::stage(std::size_t thread, ShardCommand command)
{
    staged_[thread].push_back(std::move(command));
    if (!poller_.idleComesNext()) // else the pass's end sends it
        sending_.post();
}

void IoThreads::stageServing(const ShardCommand &command)
{
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (served_[i] > 0)
            stage(i, command);
    }
}

int IoThreads::timeLastDeliveries()
{
    // Those a delivery was staged for just now (stageServing): a thread
    // without clients has none, and its last may be an earlier one's.
    int timed = 0;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        std::vector<ShardCommand> &commands = staged_[i];
        // A delivery already timed is not counted again.
        if (served_[i] > 0 && !commands.empty() && commands.back().kind == ShardCommand::Kind::Deliver
            && !commands.back().timed) {
            commands.back().timed = true;
            ++timed;
        }
    }
    return timed;
}

void IoThreads::send()
{
    // post leaves each staged list empty, ready for the next commands.
    for (std::size_t i = 0; i < threads_.size(); ++i)
        threads_[i]->post(staged_[i]);
}

void IoThreads::closeAll()
{
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        // Shared because commands are copied in stageServing, and a promise can only be moved.
        auto closed = std::make_shared<std::promise<void>>();
        done.push_back(closed->get_future());
        stage(i, {.kind = ShardCommand::Kind::CloseAll, .done = closed});
    }
    // All are sent before the first wait, so the threads close their clients side by side. Waiting
    // first would block on commands still staged here.
    send();
    for (std::future<void> &closed : done)
        closed.wait();
}
