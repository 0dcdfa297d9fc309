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

    // The thread that serves the next client: the one that serves fewest
    // now, so that the threads stay even as clients come and go.
    std::size_t next();
    // A client the thread serves joined the room, or closed.
    void joined(std::size_t thread) { ++served_[thread]; }
    void left(std::size_t thread) { --served_[thread]; }
    // How many threads serve an open client now (at least one).
    std::size_t serving() const;
    ThreadShard &shard(std::size_t thread) const { return threads_[thread]->shard(); }

    void stage(std::size_t thread, ShardCommand command);
    // The same command for every thread that serves an open client now: a
    // delivery wakes no thread that has nobody to send it to.
    void stageServing(const ShardCommand &command);
    // The delivery just staged by stageServing() is timed on each thread
    // (ShardCommand::timed); how many threads time it.
    int timeLastDeliveries();
    // What is staged goes now.
    void send();
    // Every thread closes its clients, last first, and says so before this
    // returns; their reports are then waiting (takeReports).
    void closeAll();
    // What the threads reported, handed to `receive` now.
    void takeReports() { inbox_.takeAll(); }

private:
    EventPoller &poller_;
    ConnectionRoom &room_;
    Mailbox<RoomEvent> inbox_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    std::vector<std::vector<ShardCommand>> staged_;
    // How many open clients each thread serves.
    std::vector<int> served_;
    PostOnce sending_{this, [this] { send(); }};
};
