#include "ThreadShard.h"

#include "DeliveryPositions.h"
#include "EventPoller.h"
#include "FlowControl.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <optional>
#include <unordered_set>

ThreadShard::ThreadShard(EventPoller &poller, ConnectionRoom &room, Mailbox<RoomEvent> &toRoom, QObject *parent)
    : ConnectionShard(poller, &room, parent), toRoom_(toRoom), behindFlushes_(new QTimer(this))
{
    behindFlushes_->setInterval(FlowControl::kCheckInterval);
    connect(behindFlushes_, &QTimer::timeout, this, &ThreadShard::flushBehind);
}

void ThreadShard::carryOut(std::vector<ShardCommand> &commands)
{
    std::unordered_set<TServerClientWinSocket *> freed;
    // Deliveries are corked until the pass's end; a command after them that
    // ends a client (Close) sends what it was given first.
    for (ShardCommand &command : commands) {
        TServerClientWinSocket *client = command.client; // none for the room-wide ones
        switch (command.kind) {
        case ShardCommand::Kind::Adopt:
            adopt(*client);
            break;
        case ShardCommand::Kind::Deliver: {
            // Named for the transports that put its position on the wire.
            const DeliveryPositions::Scope named(&command.data, &command.position, 1);
            if (!command.timed) {
                deliver(command.data);
            } else {
                // Its cost is what sending it took, so it is sent now.
                const auto started = EventPoller::Clock::now();
                deliver(command.data);
                flushCorked();
                tell({.kind = RoomEvent::Kind::Spent, .spent = EventPoller::Clock::now() - started});
            }
            break;
        }
        case ShardCommand::Kind::Resume:
            if (client->isOpen())
                client->resumeReading();
            break;
        case ShardCommand::Kind::Replay: {
            const auto started = EventPoller::Clock::now();
            client->replay(*command.cut);
            command.cut.reset(); // its chunks are the queue's now, or gone
            tell({.kind = RoomEvent::Kind::Replayed, .spent = EventPoller::Clock::now() - started});
            break;
        }
        case ShardCommand::Kind::Cut:
            client->cutNow(command.reason);
            break;
        case ShardCommand::Kind::Close:
            client->closeNow();
            break;
        case ShardCommand::Kind::Free:
            freed.insert(client);
            break;
        case ShardCommand::Kind::CloseAll:
            closeAll();
            sendToRoom();
            command.done->set_value();
            break;
        case ShardCommand::Kind::Stop: // the thread's, not the shard's
            break;
        }
    }
    if (!freed.empty()) {
        forgetClosed(); // the room frees only what is closed
        for (TServerClientWinSocket *client : freed)
            delete client;
    }
}

void ThreadShard::passDone()
{
    // What was read goes to the room before this pass's sends: a sender read
    // at its Resume is relayed while they go, not after them.
    sendToRoom();
    ConnectionShard::passDone();
}

void ThreadShard::readable(TServerClientWinSocket &client)
{
    // What one readiness event yields (a plain client's one chunk, or the
    // messages a WebSocket read decoded), handed over as one read.
    std::optional<std::size_t> last; // the read's last chunk, in the outbox
    for (int i = 0; i < TServerClientWinSocket::kMessagesPerRead && client.isOpen(); ++i) {
        QByteArray chunk = client.receive();
        if (!chunk.isEmpty()) {
            last = outbox_.size();
            tell({.kind = RoomEvent::Kind::Arrived, .client = &client, .data = std::move(chunk), .more = true});
        }
        if (!client.transportHoldsInput())
            break;
    }
    if (!last)
        return;
    outbox_[*last].more = false;
    if (client.isOpen())
        client.awaitRoom();
}

void ThreadShard::queueGrew(TServerClientWinSocket &client)
{
    noteMove(client, kQueueGrew);
    if (!behindFlushes_->isActive())
        behindFlushes_->start();
}

void ThreadShard::queueShrank(TServerClientWinSocket &client)
{
    noteMove(client, kQueueShrank);
}

void ThreadShard::cutting(TServerClientWinSocket &client, CutReason reason)
{
    tell({.kind = RoomEvent::Kind::Cutting, .client = &client, .reason = reason});
}

void ThreadShard::handshakeFailed(TServerClientWinSocket &client)
{
    tell({.kind = RoomEvent::Kind::HandshakeFailed, .client = &client});
}

void ThreadShard::replayWanted(TServerClientWinSocket &client, ReplayAsk ask)
{
    tell({.kind = RoomEvent::Kind::ReplayWanted, .client = &client, .ask = std::move(ask)});
}

void ThreadShard::reportClosed(TServerClientWinSocket &client)
{
    tell({.kind = RoomEvent::Kind::Closed, .client = &client});
}

void ThreadShard::flushBehind()
{
    bool behind = false;
    for (TServerClientWinSocket *client : members()) {
        if (!client->isOpen() || client->queue().empty())
            continue;
        if (client->drain() > 0 && client->isOpen())
            noteMove(*client, kQueueShrank);
        behind = behind || (client->isOpen() && !client->queue().empty());
    }
    if (!behind)
        behindFlushes_->stop();
}

void ThreadShard::tell(RoomEvent event)
{
    outbox_.push_back(std::move(event));
    sendSoon();
}

void ThreadShard::noteMove(TServerClientWinSocket &client, std::uint8_t move)
{
    if ((client.ownerMarks() & kMoveMarks) == 0) {
        moved_.push_back(&client);
        sendSoon();
    }
    client.setOwnerMarks(client.ownerMarks() | move);
}

void ThreadShard::sendSoon()
{
    if (!poller().idleComesNext()) // else passDone sends it
        sending_.post();
}

void ThreadShard::sendToRoom()
{
    for (TServerClientWinSocket *client : moved_) {
        const auto moves = std::uint8_t(client->ownerMarks() & kMoveMarks);
        client->setOwnerMarks(client->ownerMarks() & ~kMoveMarks);
        // Its moves die with it: the room forgets it at Closed.
        if (client->isOpen())
            outbox_.push_back({.kind = RoomEvent::Kind::Moved, .client = client, .moves = moves});
    }
    moved_.clear();
    toRoom_.post(outbox_);
}
