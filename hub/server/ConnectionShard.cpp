#include "ConnectionShard.h"

#include "ShardMessages.h"
#include "TServerClientWinSocket.h"

#include <QTimer>

#include <algorithm>
#include <exception>

ConnectionShard::ConnectionShard(EventPoller &poller, ConnectionRoom *room, QObject *parent)
    : QObject(parent), ConnectionOwner(room), poller_(poller), handshakeChecks_(new QTimer(this)),
      probes_(new QTimer(this)), lingerer_(poller), lingerSweeps_(new QTimer(this))
{
    lingerSweeps_->setInterval(std::chrono::milliseconds(250));
    connect(lingerSweeps_, &QTimer::timeout, this, &ConnectionShard::sweepLingering);
    handshakeChecks_->setInterval(std::chrono::seconds(1));
    connect(handshakeChecks_, &QTimer::timeout, this, &ConnectionShard::checkHandshakes);
    probes_->setInterval(kProbeInterval);
    connect(probes_, &QTimer::timeout, this, &ConnectionShard::probeClients);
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
        // Starting a running QTimer begins its interval anew, so without this test clients
        // arriving less than a second apart would keep putting the check off.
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
    if (!handshakeLine_.empty())
        std::erase_if(handshakeLine_, closed);
    if (!corked_.empty())
        std::erase_if(corked_, closed);
}

// Chunk by chunk, every client in turn: each chunk is laid down once in
// its batch, and each client's chunks of the pass stay one run of it. The
// batches are bounded: what a client was given waits there outside its
// queue's cap, and a pass that relays much sends it a part at a time.
void ConnectionShard::deliver(const QByteArray &chunk)
{
    for (TServerClientWinSocket *client : members_) {
        try {
            client->deliver(chunk);
        } catch (const std::exception &) {
            // No memory for its queue: that client alone is closed.
            client->closeNow();
        }
    }
    if (std::size_t(framedBatch_.bytes().size() + streamBatch_.bytes().size()) >= kBatchBytes
        || framedBatch_.chunks() + streamBatch_.chunks() >= kBatchChunks)
        flushCorked();
    else if (!corked_.empty() && !poller_.idleComesNext())
        corkedFlush_.post(); // corked in a pass that a nested loop (a modal box) now holds up
}

void ConnectionShard::passDone()
{
    flushCorked();
    handshakeSteps_ = 0;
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

void ConnectionShard::closed(TServerClientWinSocket &client)
{
    // The lines it may be on (the handshake turns, the corked, held input)
    // pass over it, and forgetClosed() takes it out: each close costs no
    // search.
    handshakes_.erase(&client);
    reportClosed(client);
}

bool ConnectionShard::mayHandshake(TServerClientWinSocket &client)
{
    if (handshakeLine_.empty() && handshakeSteps_ < kHandshakesPerPass) {
        ++handshakeSteps_;
        return true;
    }
    handshakeLine_.push_back(&client);
    handshakeTurns_.post();
    return false;
}

// One pass's worth of waiting handshakes, then the loop's other work (the
// room's readiness, the window) before the next pass's worth.
void ConnectionShard::takeHandshakeTurns()
{
    for (int turn = 0; turn < kHandshakesPerPass && !handshakeLine_.empty();) {
        TServerClientWinSocket *client = handshakeLine_.front();
        handshakeLine_.pop_front();
        if (client->isOpen()) {
            client->takeHandshakeTurn();
            ++turn;
        }
    }
    if (!handshakeLine_.empty())
        handshakeTurns_.post();
}

// Handshakes that are done leave the list here; those past the limit are
// reset. A reset closes the connection, whose closed() erases it.
void ConnectionShard::checkHandshakes()
{
    const EventPoller::Clock::time_point now = poller_.stamp();
    // Late clients are collected first because refusing one erases it from handshakes_, which
    // would invalidate the iterator of the loop.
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
    heldInputReads_.post();
}

// One read each, as a readiness event would have given it; one with more
// still held comes again after the others. One whose reading is held is
// asked again when it is given back.
void ConnectionShard::readHeldInput()
{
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
    // The pass ends in passDone(), which flushes; a relay outside one (a
    // timer) or in a nested loop (a modal box) has nothing else to end it
    // soon.
    if (!poller_.idleComesNext())
        corkedFlush_.post();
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
    streamBatch_.reset();
}

void ConnectionShard::probeClients()
{
    for (TServerClientWinSocket *client : members_) {
        // One timer serves all clients, so a client's first probe may come at any point within the
        // first interval after it was adopted.
        if (!client->probe())
            client->closeNow();
    }
}
