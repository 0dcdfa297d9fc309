#include "IoThread.h"

#include "EventPoller.h"
#include "ThreadShard.h"

IoThread::IoThread(ConnectionRoom &room, Mailbox<RoomEvent> &toRoom) : room_(room), toRoom_(toRoom)
{
    std::future<void> ready = ready_.get_future();
    start();
    ready.wait();
}

IoThread::~IoThread()
{
    // Asked through the mailbox rather than quit(): the thread ends its
    // own loop, and nothing but the mailbox passes between the threads.
    std::future<void> finished = finished_.get_future();
    std::vector<ShardCommand> stop{{.kind = ShardCommand::Kind::Stop}};
    inbox_.post(stop);
    finished.wait();
    wait();
}

void IoThread::run()
{
    {
        EventPoller poller;
        ThreadShard shard(poller, room_, toRoom_);
        poller.whenIdle = [&shard] { shard.passDone(); };
        inbox_.watch(poller, [this, &shard](std::vector<ShardCommand> &commands) {
            shard.carryOut(commands);
            if (commands.back().kind == ShardCommand::Kind::Stop)
                exit();
        });
        shard_ = &shard;
        ready_.set_value();
        exec();
    }
    finished_.set_value();
}
