#include "TServerWinSocket.h"

#include "AddressRange.h"
#include "DeliveryPositions.h"
#include "Listener.h"
#include "PageProtocol.h"
#include "Relay.h"
#include "TServerClientWinSocket.h"
#include "ThreadShard.h"

#include <algorithm>
#include <sys/socket.h>

TServerWinSocket::TServerWinSocket(QObject *parent)
    : QObject(parent), connections_(
                           poller_, [this](const ListedConnections::Chosen &chosen) { forgetSwept(chosen); },
                           [this](std::unique_ptr<TServerClientWinSocket> client) { free(std::move(client)); })
{
    poller_.whenIdle = [this] {
        localShard_.passDone();
        threads_.send(); // what this pass decided goes at its end
        connections_.passDone();
    };
}

TServerWinSocket::~TServerWinSocket()
{
    Close();
    freeAll();
    threads_.stop();
}

void TServerWinSocket::setIoThreads(int count)
{
    if (!connections_.empty() || count == ioThreads())
        return;
    freeAll();
    threads_.start(count);
}

// Whatever is still listed was closed by Close(); an I/O thread's client
// is freed there, before the thread stops.
void TServerWinSocket::freeAll()
{
    connections_.sweep([](const TServerClientWinSocket &) { return true; });
    threads_.send();
}

void TServerWinSocket::forgetSwept(const ListedConnections::Chosen &chosen)
{
    const auto forget = [&](std::vector<TServerClientWinSocket *> &line) {
        if (!line.empty())
            std::erase_if(line, [&](const TServerClientWinSocket *client) { return chosen(*client); });
    };
    forget(unheld_);
    forget(historyWaiting_);
    forget(pausedClients_);
    policies_.forgetSwept(chosen);
    localShard_.forgetClosed();
}

void TServerWinSocket::free(std::unique_ptr<TServerClientWinSocket> client)
{
    if (client->owner().room() != nullptr) {
        const std::size_t thread = client->thread();
        threads_.stage(thread, {.kind = ShardCommand::Kind::Free, .client = client.release()});
    }
}

void TServerWinSocket::Listen(const QString &address, quint16 port)
{
    doors_.listenPlain(address, port);
}

void TServerWinSocket::ListenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context)
{
    doors_.listenTls(address, port, std::move(context));
}

void TServerWinSocket::ListenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins,
                                 const std::vector<QByteArray> &hosts, PageHistory::Bounds history)
{
    auto pages = std::make_shared<PageHistory>(history);
    doors_.listenWeb(address, port, std::move(origins), hosts, pages);
    pages_ = std::move(pages);
    // Counted at its bound: the queues may hold the budget less the history.
    policies_.reserveMemory(history.bytes);
}

void TServerWinSocket::Close()
{
    if (threads_.empty()) {
        for (int i = connections_.count() - 1; i >= 0; --i)
            connections_.at(i).Close();
    } else {
        // Every thread closes its clients, last first, and says so before
        // this goes on: what they report is taken now, so that the list
        // holds nothing connected when Close() returns.
        threads_.closeAll();
        // What they read and handed over goes unread, as it would stay
        // unread in a socket closed now: forgotten before their reports are
        // taken, so that a Closed among them finds nothing of its client's
        // left to read (a client whose hold was just given back has some).
        arrivals_.takeBackAll();
        const bool wasClosing = std::exchange(closing_, true);
        threads_.takeReports();
        closing_ = wasClosing;
    }
    if (!poller_.dispatching())
        freeAll();
    doors_.closeAll();
}

void TServerWinSocket::deliver(const QByteArray &data)
{
    if (threads_.empty())
        localShard_.deliver(data);
    else
        threads_.stageServing({.kind = ShardCommand::Kind::Deliver, .data = data,
                               .position = DeliveryPositions::of(data).value_or(0)});
}

void TServerWinSocket::chargeHistory(EventPoller::Clock::time_point started)
{
    if (threads_.empty())
        localShard_.flushCorked(); // sent now, so that its sending is in the charge
    policies_.chargeHistory(EventPoller::Clock::now() - started);
    historyReportsDue_ += threads_.timeLastDeliveries(); // the reply, relayed just now (none without threads)
}

void TServerWinSocket::readable(TServerClientWinSocket &client)
{
    if (std::ranges::find(reading_, &client) != reading_.end()) {
        client.hold(ReadHold::Nesting);
        return;
    }
    if (readingPaused_) {
        // Listed first: a kernel that refuses the hold closes the client,
        // which the sweep then takes out.
        pausedClients_.push_back(&client);
        client.hold(ReadHold::Paused);
        return;
    }
    // The pacing charges a reply what it cost, and its sending is the I/O
    // threads' to time: until they have said, the next request waits, or
    // a swarm of them would all be answered before the first is charged.
    if (historyReportsDue_ > 0 && client.FirstWaitingByte() == kHistoryRequest) {
        historyWaiting_.push_back(&client);
        client.hold(ReadHold::Turn);
        return;
    }
    if (!policies_.mayRead(client))
        return;
    reading_.push_back(&client);
    struct Done {
        TServerWinSocket &server;
        TServerClientWinSocket &client;
        ~Done()
        {
            server.reading_.pop_back();
            client.unhold(ReadHold::Nesting); // asked again while it ran
        }
    } done{*this, client};
    if (readHandler_)
        readHandler_(client);
    else
        client.ReceiveText(); // nobody listens: drain so the event stops firing
}

void TServerWinSocket::pauseReading(bool paused)
{
    if (paused == readingPaused_)
        return;
    readingPaused_ = paused;
    if (paused)
        return; // each client is held when it next has something to read
    // Giving its reading back may read a client at once, and one that
    // closes then leaves the line it is on: given back from a line of our own.
    std::vector<TServerClientWinSocket *> held;
    held.swap(pausedClients_);
    for (TServerClientWinSocket *client : held) {
        if (client->connected()) // one closed since is left for the sweep
            client->unhold(ReadHold::Paused);
    }
}

void TServerWinSocket::closed(TServerClientWinSocket &client)
{
    const TServerClientWinSocket::Figures figures = client.figures();
    totals_.closedBytesIn += figures.bytesIn;
    totals_.closedBytesOut += figures.bytesOut;
    // Final by now: its thread, if it has one, closed it before saying so.
    if (client.handshaking())
        ++totals_.closedInHandshake;
    if (HandedOverRead *read = client.handedOver())
        arrivals_.takeBack(*read);
    // Left in the lines it may be on (historyWaiting_, pausedClients_)
    // until the sweep: each close costs no search of them.
    replays_.forget(client);
    policies_.closed(client);
    connections_.sweepSoon();
}

void TServerWinSocket::replayWanted(TServerClientWinSocket &client, ReplayAsk ask)
{
    replays_.wait(client, std::move(ask));
}

// Cut here, in the room's one order: every delivery staged before it is in
// the cut (or was held for the page), every one after follows it. Served
// here, the page queues it at once; on an I/O thread, its thread queues it
// and says what that took (Replayed).
void TServerWinSocket::replay(TServerClientWinSocket &client, const ReplayAsk &ask)
{
    const auto started = EventPoller::Clock::now();
    ReplayCut cut = pages_->after(PageProtocol::startOf(ask.resume, ask.joinedAfter, pages_->epoch()));
    if (threads_.empty()) {
        client.replay(cut);
        replays_.done(EventPoller::Clock::now() - started);
        return;
    }
    command(client, {.kind = ShardCommand::Kind::Replay, .client = &client,
                     .cut = std::make_shared<const ReplayCut>(std::move(cut))});
    replays_.spent(EventPoller::Clock::now() - started);
}

void TServerWinSocket::admit(SocketDescriptor socket, const sockaddr_storage &peer, Doors::Kind door)
{
    const PeerAddress address = PeerAddress::fromSocketAddress(peer);
    if (policies_.judge(address)) {
        // Reset at once: the peer learns it is not admitted, and the hub
        // keeps no state (no TIME_WAIT) for it.
        socket.resetOnClose();
        return;
    }
    // A client whose vanishing TCP would not report is not taken in; the
    // kernel refuses these options only when it is out of memory.
    if (!tuneAccepted(socket.get()))
        return;
    try {
        const bool onThread = !threads_.empty();
        const std::size_t thread = onThread ? threads_.next() : 0;
        ConnectionOwner &owner = onThread ? static_cast<ConnectionOwner &>(threads_.shard(thread)) : localShard_;
        auto client =
            std::make_unique<TServerClientWinSocket>(std::move(socket), doors_.transportFor(door), owner, poller_.now());
        // A failure below frees the client, and its close undoes
        // whatever admitted() counted.
        policies_.admitted(*client, address);
        client->setId(nextId_++);
        client->setPeer(peer);
        client->setThread(thread);
        TServerClientWinSocket &listed = connections_.add(std::move(client));
        ++totals_.accepted;
        if (onThread) {
            threads_.joined(thread);
            threads_.stage(thread, {.kind = ShardCommand::Kind::Adopt, .client = &listed});
        }
        else
            localShard_.adopt(listed); // a refusal closes it, to be swept
    } catch (const std::exception &) {
        // Out of memory, or the kernel would not watch it: this client is
        // dropped (its descriptor closed), the others are unaffected.
    }
}

// --- Clients served on I/O threads.

void TServerWinSocket::receiveEvents(std::vector<RoomEvent> &events)
{
    for (RoomEvent &event : events) {
        TServerClientWinSocket *client = event.client; // none for Spent
        switch (event.kind) {
        case RoomEvent::Kind::Arrived: {
            if (closing_)
                break;
            HandedOverRead &waiting = client->handedOver() ? *client->handedOver() : arrivals_.lend(*client);
            waiting.chunks.push_back(std::move(event.data));
            waiting.complete = !event.more;
            if (waiting.complete)
                readArrivals(*client);
            break;
        }
        case RoomEvent::Kind::Moved:
            // The policies read the queue as it is now, so the last call
            // must be the one that can see it empty: a queue that filled
            // and drained in one pass is one that made progress, and one
            // that is empty by now is forgotten, not left to seem stalled.
            if (event.moves & kQueueGrew)
                policies_.queueGrew(*client);
            if (event.moves & kQueueShrank)
                policies_.queueShrank(*client);
            break;
        case RoomEvent::Kind::Cutting:
            policies_.cutting(event.reason);
            break;
        case RoomEvent::Kind::HandshakeFailed:
            policies_.refused(Refusal::Handshake);
            break;
        case RoomEvent::Kind::Spent:
            // The threads that had clients to send it to send their shares
            // side by side: what the reply held the room's sending up by is
            // about their mean.
            policies_.chargeHistory(event.spent / std::ptrdiff_t(threads_.serving()));
            if (--historyReportsDue_ == 0) {
                // In line again, in order, but for the one whose turn it is.
                for (TServerClientWinSocket *waiting : std::exchange(historyWaiting_, {})) {
                    if (waiting->connected())
                        waiting->unhold(ReadHold::Turn);
                }
            }
            break;
        case RoomEvent::Kind::ReplayWanted:
            if (!closing_) // it is being closed, as every client is
                replays_.wait(*client, std::move(event.ask));
            break;
        case RoomEvent::Kind::Replayed:
            // One thread queued it while the others went on: what it held
            // the room's sending up by is its part of their time.
            replays_.done(event.spent / std::ptrdiff_t(threads_.serving()));
            break;
        case RoomEvent::Kind::Closed:
            // What it sent before it closed is read first, as from a
            // socket that still holds it, unless its reading is held.
            if (client->handedOver())
                readArrivals(*client);
            client->markClosed();
            threads_.left(client->thread());
            closed(*client);
            break;
        }
    }
}

// Its chunks, one read by the handler at a time, as readiness would have
// offered them; its thread reads again once all are taken.
void TServerWinSocket::readArrivals(TServerClientWinSocket &client)
{
    for (;;) {
        const HandedOverRead *waiting = client.handedOver();
        if (waiting == nullptr) {
            if (client.connected() && !client.holdsReading())
                command(client, {.kind = ShardCommand::Kind::Resume, .client = &client});
            return;
        }
        if (!client.connected() || client.holdsReading() || !waiting->complete)
            return; // giving back its reading asks again
        const std::size_t before = waiting->next;
        readable(client);
        // Taken back once drained, and perhaps lent again to another client
        // meanwhile: still this client's if it still points at it.
        if (client.handedOver() == waiting && waiting->next == before && !client.holdsReading())
            (void)takeArrival(client); // a handler that read nothing: drained, as from a socket
    }
}

QByteArray TServerWinSocket::takeArrival(TServerClientWinSocket &client)
{
    HandedOverRead *read = client.handedOver();
    if (read == nullptr)
        return {};
    QByteArray chunk = std::move(read->chunks[read->next++]);
    if (read->next == read->chunks.size() && read->complete)
        arrivals_.takeBack(*read);
    return chunk;
}

std::optional<char> TServerWinSocket::firstArrival(const TServerClientWinSocket &client) const
{
    const HandedOverRead *read = client.handedOver();
    if (read == nullptr || read->next == read->chunks.size())
        return std::nullopt;
    return read->chunks[read->next].front();
}

void TServerWinSocket::readingUnheld(TServerClientWinSocket &client)
{
    if (client.handedOver() == nullptr) {
        command(client, {.kind = ShardCommand::Kind::Resume, .client = &client});
        return;
    }
    readArrivalsSoon(client);
}

// Reading is given back from inside a decision (a policy's check, another
// client's relay): the client's chunks are read after it.
void TServerWinSocket::readArrivalsSoon(TServerClientWinSocket &client)
{
    if (!client.roomMark()) {
        client.setRoomMark(true);
        unheld_.push_back(&client);
    }
    readingUnheld_.post();
}

void TServerWinSocket::readUnheld()
{
    for (TServerClientWinSocket *client : std::exchange(unheld_, {})) {
        client->setRoomMark(false);
        readArrivals(*client); // nothing, for one closed meanwhile
    }
    threads_.send();
}

void TServerWinSocket::requestCut(TServerClientWinSocket &client, CutReason reason)
{
    command(client, {.kind = ShardCommand::Kind::Cut, .client = &client, .reason = reason});
}

void TServerWinSocket::requestClose(TServerClientWinSocket &client)
{
    command(client, {.kind = ShardCommand::Kind::Close, .client = &client});
}

void TServerWinSocket::command(TServerClientWinSocket &client, ShardCommand command)
{
    threads_.stage(client.thread(), std::move(command));
}
