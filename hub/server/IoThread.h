#pragma once

#include "Mailbox.h"
#include "ShardMessages.h"

#include <QThread>

#include <future>
#include <vector>

class ConnectionRoom;
class ThreadShard;

// One I/O thread: its own poller and event loop, serving one shard of the
// room's clients (ThreadShard.h). The room's commands come in through
// its mailbox; its shard's reports go to the room's.
class IoThread final : public QThread {
public:
    IoThread(ConnectionRoom &room, Mailbox<RoomEvent> &toRoom);
    // Stops the thread once it has carried out every command posted.
    ~IoThread() override;

    // The shard the thread serves, to name as a connection's owner. Its
    // own methods are for its thread; the room posts commands.
    ThreadShard &shard() const { return *shard_; }
    // Any thread; `commands` is left empty.
    void post(std::vector<ShardCommand> &commands) { inbox_.post(commands); }

protected:
    void run() override;

private:
    ConnectionRoom &room_;
    Mailbox<RoomEvent> &toRoom_;
    Mailbox<ShardCommand> inbox_;
    ThreadShard *shard_ = nullptr;
    std::promise<void> ready_;
    // Set as the thread's last act: what it wrote, the room then sees.
    std::promise<void> finished_;
};
