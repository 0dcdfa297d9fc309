#include "ConnectionShard.h"

#include "DeliveryPositions.h"
#include "FlowControl.h"
#include "ShardRoom.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace {

// The owner marks a shard keeps on a connection: how its queue moved this
// pass (ShardMoves), and that it is in the line of held input.
constexpr std::uint8_t kMoveMarks = kQueueGrew | kQueueShrank;
constexpr std::uint8_t kHeldInputMark = 1 << 2;

} // namespace

ConnectionShard::ConnectionShard(EventPoller &poller, ShardRoom &room, Mailbox<RoomEvent> *toRoom, QObject *parent)
    : QObject(parent), poller_(poller), room_(room), toRoom_(toRoom), handshakeChecks_(new QTimer(this)),
      probes_(new QTimer(this)), lingerer_(poller), lingerSweeps_(new QTimer(this)), behindFlushes_(new QTimer(this))
{
    lingerSweeps_->setInterval(std::chrono::milliseconds(250));
    connect(lingerSweeps_, &QTimer::timeout, this, &ConnectionShard::sweepLingering);
    handshakeChecks_->setInterval(std::chrono::seconds(1));
    connect(handshakeChecks_, &QTimer::timeout, this, &ConnectionShard::checkHandshakes);
    probes_->setInterval(kProbeInterval);
    connect(probes_, &QTimer::timeout, this, &ConnectionShard::probeClients);
    behindFlushes_->setInterval(FlowControl::kCheckInterval);
    connect(behindFlushes_, &QTimer::timeout, this, &ConnectionShard::flushBehind);
}

ConnectionShard::~ConnectionShard() = default;

void ConnectionShard::adopt(TServerClientWinSocket &client)
{
    members_.push_back(&client);
    try {
        client.watch();
    } catch (const std::exception &) {
        // Without the kernel's watch it would never be read: it goes, like
        // any other failed connection.
        client.closeNow();
        return;
    }
    if (client.handshaking()) {
        handshakes_.emplace(&client, poller_.now());
        if (!handshakeChecks_->isActive())
            handshakeChecks_->start();
    }
    if (client.framesMessages() && !probes_->isActive())
        probes_->start();
}

void ConnectionShard::forgetClosed()
{
    const auto closed = [](const TServerClientWinSocket *client) { return !client->isOpen(); };
    std::erase_if(members_, closed);
    // Here, once for all that closed, not at each close.
    if (!heldInput_.empty())
        std::erase_if(heldInput_, closed);
}

void ConnectionShard::deliver(const std::vector<QByteArray> &chunks)
{
    for (TServerClientWinSocket *client : members_) {
        try {
            client->SendTexts(chunks);
        } catch (const std::exception &) {
            // No memory for its queue: that client alone is closed.
            client->closeNow();
        }
    }
}

void ConnectionShard::closeAll()
{
    for (auto client = members_.rbegin(); client != members_.rend(); ++client)
        (*client)->closeNow();
    lingerer_.closeAll();
}

void ConnectionShard::linger(SocketDescriptor socket)
{
    lingerer_.linger(std::move(socket));
    if (!lingerSweeps_->isActive())
        lingerSweeps_->start();
}

void ConnectionShard::sweepLingering()
{
    if (!lingerer_.sweep(poller_.stamp()))
        lingerSweeps_->stop();
}

void ConnectionShard::carryOut(std::vector<ShardCommand> &commands)
{
    std::vector<QByteArray> chunks;
    std::vector<std::uint64_t> positions;
    std::unordered_set<TServerClientWinSocket *> released;
    const auto deliverPending = [&] {
        if (!chunks.empty()) {
            const DeliveryPositions::Scope named(chunks.data(), positions.data(), chunks.size());
            deliver(chunks);
        }
        chunks.clear();
        positions.clear();
    };
    for (ShardCommand &command : commands) {
        if (command.kind == ShardCommand::Kind::Deliver && !command.timed) {
            chunks.push_back(std::move(command.data));
            positions.push_back(command.position);
            continue;
        }
        // Whatever the room decided after these chunks comes after them.
        deliverPending();
        TServerClientWinSocket *client = command.client; // none for the room-wide ones
        switch (command.kind) {
        case ShardCommand::Kind::Adopt:
            adopt(*client);
            break;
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
        case ShardCommand::Kind::Release:
            released.insert(client);
            break;
        case ShardCommand::Kind::CloseAll:
            closeAll();
            sendToRoom();
            command.done->set_value();
            break;
        case ShardCommand::Kind::Stop: // the thread's, not the shard's
            break;
        case ShardCommand::Kind::Deliver: {
            const auto started = EventPoller::Clock::now();
            const std::vector<QByteArray> reply{std::move(command.data)};
            const DeliveryPositions::Scope named(reply.data(), &command.position, 1);
            deliver(reply);
            tell({.kind = RoomEvent::Kind::Spent, .spent = EventPoller::Clock::now() - started});
            break;
        }
        }
    }
    deliverPending();
    if (!released.empty()) {
        forgetClosed(); // the room releases only what is closed
        for (TServerClientWinSocket *client : released)
            delete client;
    }
}

void ConnectionShard::passDone()
{
    handshakeSteps_ = 0;
    if (remote())
        sendToRoom();
}

void ConnectionShard::readable(TServerClientWinSocket &client)
{
    if (!remote()) {
        room_.readable(client);
        return;
    }
    // What one readiness event yields (a plain client's one chunk, or the
    // messages a WebSocket read decoded), handed over as one read.
    int count = 0;
    for (int i = 0; i < TServerClientWinSocket::kMessagesPerRead && client.isOpen(); ++i) {
        QByteArray chunk = client.receive();
        if (!chunk.isEmpty()) {
            tell({.kind = RoomEvent::Kind::Arrived, .client = &client, .data = std::move(chunk), .more = true});
            ++count;
        }
        if (!client.transportHoldsInput())
            break;
    }
    if (count == 0)
        return;
    for (auto event = outbox_.rbegin(); event != outbox_.rend(); ++event) {
        if (event->kind == RoomEvent::Kind::Arrived && event->client == &client) {
            event->more = false;
            break;
        }
    }
    if (client.isOpen())
        client.awaitRoom();
}

void ConnectionShard::queueGrew(TServerClientWinSocket &client)
{
    if (!remote()) {
        room_.queueGrew(client);
        return;
    }
    noteMove(client, kQueueGrew);
    if (!behindFlushes_->isActive())
        behindFlushes_->start();
}

void ConnectionShard::queueShrank(TServerClientWinSocket &client)
{
    if (remote())
        noteMove(client, kQueueShrank);
    else
        room_.queueShrank(client);
}

void ConnectionShard::cutting(TServerClientWinSocket &client, CutReason reason)
{
    if (remote())
        tell({.kind = RoomEvent::Kind::Cutting, .client = &client, .reason = reason});
    else
        room_.cutting(client, reason);
}

void ConnectionShard::closed(TServerClientWinSocket &client)
{
    handshakes_.erase(&client);
    if (client.awaitsHandshakeTurn())
        std::erase(handshakeLine_, &client);
    if (!corked_.empty())
        std::erase(corked_, &client);
    if (!remote()) {
        room_.closed(client);
        return;
    }
    // Its moves die with it: the room forgets it at Closed.
    if ((client.ownerMarks() & kMoveMarks) != 0) {
        std::erase(moved_, &client);
        client.setOwnerMarks(client.ownerMarks() & ~kMoveMarks);
    }
    tell({.kind = RoomEvent::Kind::Closed, .client = &client});
}

bool ConnectionShard::mayHandshake(TServerClientWinSocket &client)
{
    if (handshakeLine_.empty() && handshakeSteps_ < kHandshakesPerPass) {
        ++handshakeSteps_;
        return true;
    }
    handshakeLine_.push_back(&client);
    if (!turnsPosted_) {
        turnsPosted_ = true;
        QMetaObject::invokeMethod(this, &ConnectionShard::takeHandshakeTurns, Qt::QueuedConnection);
    }
    return false;
}

void ConnectionShard::handshakeFailed(TServerClientWinSocket &client)
{
    if (remote())
        tell({.kind = RoomEvent::Kind::HandshakeFailed, .client = &client});
    else
        room_.handshakeFailed(client);
}

void ConnectionShard::replayWanted(TServerClientWinSocket &client, ReplayAsk ask)
{
    if (remote())
        tell({.kind = RoomEvent::Kind::ReplayWanted, .client = &client, .ask = std::move(ask)});
    else
        room_.replayWanted(client, std::move(ask));
}

// One pass's worth of waiting handshakes, then the loop's other work (the
// room's readiness, the window) before the next pass's worth.
void ConnectionShard::takeHandshakeTurns()
{
    turnsPosted_ = false;
    for (int turn = 0; turn < kHandshakesPerPass && !handshakeLine_.empty(); ++turn) {
        TServerClientWinSocket *client = handshakeLine_.front();
        handshakeLine_.pop_front();
        client->takeHandshakeTurn();
    }
    if (!handshakeLine_.empty() && !turnsPosted_) {
        turnsPosted_ = true;
        QMetaObject::invokeMethod(this, &ConnectionShard::takeHandshakeTurns, Qt::QueuedConnection);
    }
}

// Handshakes that are done leave the list here; those past the limit are
// reset. A reset closes the connection, whose closed() erases it.
void ConnectionShard::checkHandshakes()
{
    const EventPoller::Clock::time_point now = poller_.stamp();
    std::vector<TServerClientWinSocket *> late;
    for (auto entry = handshakes_.begin(); entry != handshakes_.end();) {
        if (!entry->first->handshaking()) {
            entry = handshakes_.erase(entry);
            continue;
        }
        if (now - entry->second >= kHandshakeLimit)
            late.push_back(entry->first);
        ++entry;
    }
    for (TServerClientWinSocket *client : late)
        client->refuseHandshake();
    if (handshakes_.empty())
        handshakeChecks_->stop();
}

void ConnectionShard::inputHeld(TServerClientWinSocket &client)
{
    if ((client.ownerMarks() & kHeldInputMark) == 0) {
        client.setOwnerMarks(client.ownerMarks() | kHeldInputMark);
        heldInput_.push_back(&client);
    }
    if (!heldInputPosted_) {
        heldInputPosted_ = true;
        QMetaObject::invokeMethod(this, &ConnectionShard::readHeldInput, Qt::QueuedConnection);
    }
}

// One read each, as a readiness event would have given it; one with more
// still held comes again after the others. One whose reading is held is
// asked again at its release.
void ConnectionShard::readHeldInput()
{
    heldInputPosted_ = false;
    std::deque<TServerClientWinSocket *> due;
    due.swap(heldInput_);
    for (TServerClientWinSocket *client : due) {
        client->setOwnerMarks(client->ownerMarks() & ~kHeldInputMark); // its read may hold input again
        if (client->isOpen())
            client->readHeldInput();
    }
}

void ConnectionShard::flushLater(TServerClientWinSocket &client)
{
    if (corked_.empty())
        QMetaObject::invokeMethod(this, &ConnectionShard::flushCorked, Qt::QueuedConnection);
    corked_.push_back(&client);
}

void ConnectionShard::flushCorked()
{
    // A flush may cut a client, whose close takes it off the list.
    while (!corked_.empty()) {
        TServerClientWinSocket *client = corked_.back();
        corked_.pop_back();
        client->flushCorked();
    }
    framedBatch_.reset();
}

void ConnectionShard::flushBehind()
{
    bool behind = false;
    for (TServerClientWinSocket *client : members_) {
        if (!client->isOpen() || client->queue().empty())
            continue;
        if (client->drain() > 0 && client->isOpen())
            noteMove(*client, kQueueShrank);
        behind = behind || (client->isOpen() && !client->queue().empty());
    }
    if (!behind)
        behindFlushes_->stop();
}

void ConnectionShard::probeClients()
{
    for (TServerClientWinSocket *client : members_) {
        if (!client->probe())
            client->closeNow();
    }
}

void ConnectionShard::tell(RoomEvent event)
{
    outbox_.push_back(std::move(event));
    sendLater();
}

void ConnectionShard::noteMove(TServerClientWinSocket &client, std::uint8_t move)
{
    if ((client.ownerMarks() & kMoveMarks) == 0) {
        moved_.push_back(&client);
        sendLater();
    }
    client.setOwnerMarks(client.ownerMarks() | move);
}

// Sent at the end of the poller's pass (passDone), or, outside one (a
// timer, a posted flush), on the loop's next turn.
void ConnectionShard::sendLater()
{
    if (sendPosted_)
        return;
    sendPosted_ = true;
    QMetaObject::invokeMethod(this, &ConnectionShard::sendToRoom, Qt::QueuedConnection);
}

void ConnectionShard::sendToRoom()
{
    sendPosted_ = false;
    for (TServerClientWinSocket *client : moved_) {
        outbox_.push_back(
            {.kind = RoomEvent::Kind::Moved, .client = client, .moves = std::uint8_t(client->ownerMarks() & kMoveMarks)});
        client->setOwnerMarks(client->ownerMarks() & ~kMoveMarks);
    }
    moved_.clear();
    toRoom_->post(outbox_);
}

QByteArray ConnectionShard::takeArrival(TServerClientWinSocket &client)
{
    return room_.takeArrival(client);
}

std::optional<char> ConnectionShard::firstArrival(const TServerClientWinSocket &client) const
{
    return room_.firstArrival(client);
}

void ConnectionShard::readingReleased(TServerClientWinSocket &client)
{
    room_.readingReleased(client);
}

void ConnectionShard::requestCut(TServerClientWinSocket &client, CutReason reason)
{
    room_.requestCut(client, reason);
}

void ConnectionShard::requestClose(TServerClientWinSocket &client)
{
    room_.requestClose(client);
}
