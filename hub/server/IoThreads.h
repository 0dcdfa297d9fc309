#pragma once

#include "IoThread.h"
#include "Mailbox.h"
#include "PostOnce.h"
#include "ShardMessages.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class ConnectionRoom;
class EventPoller;

// The room's bridge to its I/O threads: the threads, what the room's
// thread tells each of them in this pass, and the mailbox their reports
// come back through. Commands go in the order they were decided, at the
// end of the poller's pass (passDone), or, outside one (a timer, the
// control socket, a modal box's nested loop), on the loop's next turn,
// with whatever else is decided before then.
class IoThreads final : public QObject {
    Q_OBJECT
public:
    using Receive = std::function<void(std::vector<RoomEvent> &)>;

    // `receive` is given the threads' reports, on the room's thread.
    IoThreads(EventPoller &poller, ConnectionRoom &room, Receive receive, QObject *parent = nullptr);
    ~IoThreads() override;

    // Starts `count` threads (none for 1), after stopping those there are.
    void start(int count);
    // Stops every thread once it has carried out what it was sent.
    void stop();
    bool empty() const { return threads_.empty(); }
    std::size_t count() const { return threads_.size(); }

    // The thread that serves the next client, in turn.
    std::size_t next();
    ThreadShard &shard(std::size_t thread) const { return threads_[thread]->shard(); }

    void stage(std::size_t thread, ShardCommand command);
    // The same command for every thread.
    void stageAll(const ShardCommand &command);
    // The last command staged for each thread, when it is a delivery, is
    // timed (ShardCommand::timed); how many were.
    int timeLastDeliveries();
    // What is staged goes now.
    void send();
    // Every thread closes its clients, last first, and says so before this
    // returns; their reports are then waiting (takeReports).
    void closeAll();
    // What the threads reported, handed to `receive` now.
    void takeReports() { inbox_.takeAll(); }

private:
    ConnectionRoom &room_;
    Mailbox<RoomEvent> inbox_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    std::vector<std::vector<ShardCommand>> staged_;
    std::size_t next_ = 0;
    PostOnce sending_{this, [this] { send(); }};
};
