#include "IoThread.h"

#include "ConnectionShard.h"
#include "EventPoller.h"

#include <QEventLoop>

IoThread::IoThread(ShardRoom &room, Mailbox<RoomEvent> &toRoom) : room_(room), toRoom_(toRoom)
{
    std::future<void> ready = ready_.get_future();
    start();
    ready.wait();
}

IoThread::~IoThread()
{
    std::future<void> finished = finished_.get_future();
    quit();
    finished.wait();
    wait();
}

void IoThread::run()
{
    {
        EventPoller poller;
        ConnectionShard shard(poller, room_, &toRoom_);
        poller.whenIdle = [&shard] { shard.passDone(); };
        inbox_.watch(poller, [&shard](std::vector<ShardCommand> &commands) { shard.carryOut(commands); });
        shard_ = &shard;
        ready_.set_value();
        exec();
        // Commands posted before the room stopped the thread are carried
        // out: a release frees what it names.
        inbox_.takeAll();
    }
    finished_.set_value();
}
