#include "IoThreads.h"

#include <future>

IoThreads::IoThreads(EventPoller &poller, ConnectionRoom &room, Receive receive, QObject *parent)
    : QObject(parent), room_(room)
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
    for (int i = 0; count > 1 && i < count; ++i)
        threads_.push_back(std::make_unique<IoThread>(room_, inbox_));
    staged_.resize(threads_.size());
}

void IoThreads::stop()
{
    send();
    threads_.clear(); // each carries out what it was sent, then stops
    staged_.clear();
}

std::size_t IoThreads::next()
{
    next_ = (next_ + 1) % threads_.size();
    return next_;
}

void IoThreads::stage(std::size_t thread, ShardCommand command)
{
    staged_[thread].push_back(std::move(command));
    sending_.post();
}

void IoThreads::stageAll(const ShardCommand &command)
{
    for (std::size_t i = 0; i < threads_.size(); ++i)
        stage(i, command);
}

int IoThreads::timeLastDeliveries()
{
    int timed = 0;
    for (std::vector<ShardCommand> &commands : staged_) {
        if (!commands.empty() && commands.back().kind == ShardCommand::Kind::Deliver) {
            commands.back().timed = true;
            ++timed;
        }
    }
    return timed;
}

void IoThreads::send()
{
    for (std::size_t i = 0; i < threads_.size(); ++i)
        threads_[i]->post(staged_[i]);
}

void IoThreads::closeAll()
{
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto closed = std::make_shared<std::promise<void>>();
        done.push_back(closed->get_future());
        stage(i, {.kind = ShardCommand::Kind::CloseAll, .done = closed});
    }
    send();
    for (std::future<void> &closed : done)
        closed.wait();
}
