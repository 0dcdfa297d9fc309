#include "TServerWinSocket.h"

#include "AddressRange.h"
#include "DeliveryPositions.h"
#include "EListError.h"
#include "ESocketError.h"
#include "IoThread.h"
#include "Listener.h"
#include "PageProtocol.h"
#include "PlainTcpTransport.h"
#include "Relay.h"
#include "TServerClientWinSocket.h"
#include "TlsContext.h"
#include "TlsTransport.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per readiness event: enough to empty a burst quickly, few enough
// that a connection storm cannot starve the clients already served.
constexpr int kAcceptsPerEvent = 64;

} // namespace

TServerWinSocket::TServerWinSocket(QObject *parent) : QObject(parent), acceptResume_(new QTimer(this))
{
    acceptResume_->setSingleShot(true);
    acceptResume_->setInterval(kAcceptPauseMs);
    connect(acceptResume_, &QTimer::timeout, this, &TServerWinSocket::resumeAccepting);
    poller_.whenIdle = [this] {
        localShard_.passDone();
        sendCommands(); // what this pass decided goes at its end
        if (releaseWanted_)
            scheduleRelease();
    };
    inbox_.watch(poller_, [this](std::vector<RoomEvent> &events) { receiveEvents(events); });
}

TServerWinSocket::~TServerWinSocket()
{
    Close();
    stopThreads();
    connections_.clear(); // before the shard that serves them goes
}

void TServerWinSocket::setIoThreads(int count)
{
    if (!connections_.empty() || count == ioThreads())
        return;
    stopThreads();
    for (int i = 0; count > 1 && i < count; ++i)
        threads_.push_back(std::make_unique<IoThread>(static_cast<ShardRoom &>(*this), inbox_));
    staged_.resize(threads_.size());
}

void TServerWinSocket::stopThreads()
{
    // Whatever is still listed was closed by Close(); its thread frees it.
    releaseListed([](const TServerClientWinSocket &) { return true; });
    threads_.clear(); // each carries out what it was sent, then stops
    staged_.clear();
}

template <typename Predicate>
void TServerWinSocket::releaseListed(Predicate chosen)
{
    // Once a sweep, not at every close: closing many at once stays linear.
    if (!released_.empty())
        std::erase_if(released_, [&](const TServerClientWinSocket *client) { return chosen(*client); });
    localShard_.forgetClosed();
    for (auto &client : connections_) {
        // A remote client's thread frees it: it may still hold commands
        // that name it, all carried out before this one.
        if (chosen(*client) && client->owner().remote()) {
            const std::size_t thread = threadOf(*client);
            stage(thread, {.kind = ShardCommand::Kind::Release, .client = client.release()});
        }
    }
    std::erase_if(connections_, [&](const auto &client) { return !client || chosen(*client); });
    sendCommands();
}

void TServerWinSocket::Listen(const QString &address, quint16 port)
{
    if (listeningPlain())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, this);
    listener_ = std::move(socket);
}

void TServerWinSocket::ListenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context)
{
    if (listeningTls())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, &tlsDoor_);
    tlsDoor_.listener = std::move(socket);
    tlsContext_ = std::move(context);
}

quint16 TServerWinSocket::TlsPort() const
{
    return listeningTls() ? portOf(boundAddress(tlsDoor_.listener.get())) : 0;
}

void TServerWinSocket::ListenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins,
                                 const std::vector<QByteArray> &hosts, PageHistory::Bounds history)
{
    if (listeningWeb())
        throw ESocketError("Can't listen on an open socket");
    SocketDescriptor socket = openListener(address, port);
    poller_.add(socket.get(), EPOLLIN, &webDoor_);
    webDoor_.listener = std::move(socket);
    WebHosts names(hosts, origins);
    webOrigins_ = std::make_shared<const WebOrigins>(WebOrigins{listeningTls(), std::move(origins), std::move(names)});
    pages_ = std::make_shared<PageHistory>(history);
    // Counted at its bound: the queues may hold the budget less the history.
    policies_.reserveMemory(history.bytes);
}

quint16 TServerWinSocket::WebPort() const
{
    return listeningWeb() ? portOf(boundAddress(webDoor_.listener.get())) : 0;
}

void TServerWinSocket::Close()
{
    if (threads_.empty()) {
        for (auto client = connections_.rbegin(); client != connections_.rend(); ++client)
            (*client)->Close();
    } else {
        // Every thread closes its clients, last first, and says so before
        // this goes on: what they report is taken now, so that the list
        // holds nothing connected when Close() returns.
        std::vector<std::future<void>> done;
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            auto closed = std::make_shared<std::promise<void>>();
            done.push_back(closed->get_future());
            stage(i, {.kind = ShardCommand::Kind::CloseAll, .done = closed});
        }
        sendCommands();
        for (std::future<void> &closed : done)
            closed.wait();
        // What they read and handed over goes unread, as it would stay
        // unread in a socket closed now: forgotten before their reports are
        // taken, so that a Closed among them finds nothing of its client's
        // left to read (a client whose hold was just given back has some).
        arrivals_.clear();
        const bool wasClosing = std::exchange(closing_, true);
        inbox_.takeAll();
        closing_ = wasClosing;
    }
    if (!poller_.dispatching())
        releaseListed([](const TServerClientWinSocket &) { return true; });
    if (listeningPlain()) {
        poller_.remove(listener_.get());
        listener_.reset();
    }
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid()) {
            poller_.remove(door->listener.get());
            door->listener.reset();
        }
    }
    acceptResume_->stop();
}

TServerClientWinSocket &TServerWinSocket::Connections(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        throw EListError::indexOutOfBounds(index);
    return *connections_[static_cast<std::size_t>(index)];
}

QString TServerWinSocket::LocalAddress() const
{
    if (!listening())
        return {};
    return addressText(boundAddress(listeningPlain() ? listener_.get()
                                    : listeningTls() ? tlsDoor_.listener.get()
                                                     : webDoor_.listener.get()));
}

quint16 TServerWinSocket::LocalPort() const
{
    return listeningPlain() ? portOf(boundAddress(listener_.get())) : 0;
}

bool TServerWinSocket::deliver(const QByteArray &data)
{
    if (threads_.empty())
        return false;
    for (std::size_t i = 0; i < threads_.size(); ++i)
        stage(i, {.kind = ShardCommand::Kind::Deliver, .data = data,
                  .position = DeliveryPositions::of(data).value_or(0)});
    return true;
}

void TServerWinSocket::chargeHistory(EventPoller::Clock::duration time)
{
    policies_.chargeHistory(time);
    for (std::vector<ShardCommand> &commands : staged_) {
        if (!commands.empty() && commands.back().kind == ShardCommand::Kind::Deliver) {
            commands.back().timed = true; // the reply, relayed just now
            ++historyReportsDue_;
        }
    }
}

void TServerWinSocket::readable(TServerClientWinSocket &client)
{
    if (std::ranges::find(reading_, &client) != reading_.end()) {
        client.hold(ReadHold::Nesting);
        return;
    }
    if (readingPaused_) {
        // Listed first: a kernel that refuses the hold closes the client,
        // and closed() takes it out again.
        pausedClients_.push_back(&client);
        client.hold(ReadHold::Paused);
        return;
    }
    // The pacing charges a reply what it cost, and its sending is the I/O
    // threads' to time: until they have said, the next request waits, or
    // a swarm of them would all be answered before the first is charged.
    if (historyReportsDue_ > 0 && client.FirstWaitingByte() == kHistoryRequest) {
        historyLine_.push_back(&client);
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
            client.release(ReadHold::Nesting); // asked again while it ran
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
    // A release may read at once, and a client that closes then leaves
    // the list it is on: release from a list of our own.
    std::vector<TServerClientWinSocket *> held;
    held.swap(pausedClients_);
    for (TServerClientWinSocket *client : held)
        client->release(ReadHold::Paused);
}

void TServerWinSocket::closed(TServerClientWinSocket &client)
{
    const TServerClientWinSocket::Figures figures = client.figures();
    totals_.closedBytesIn += figures.bytesIn;
    totals_.closedBytesOut += figures.bytesOut;
    // Final by now: its thread, if it has one, closed it before saying so.
    if (client.handshaking())
        ++totals_.closedInHandshake;
    if (!arrivals_.empty())
        arrivals_.erase(&client);
    if (client.holds(ReadHold::Turn))
        std::erase(historyLine_, &client);
    if (client.holds(ReadHold::Paused))
        std::erase(pausedClients_, &client);
    replays_.forget(client);
    policies_.closed(client);
    scheduleRelease();
}

void TServerWinSocket::replayWanted(TServerClientWinSocket &client, ReplayAsk ask)
{
    replays_.wait(client, std::move(ask));
}

// Cut here, in the room's one order: every delivery staged before it is in
// the cut (or was held for the page), every one after follows it.
void TServerWinSocket::replay(TServerClientWinSocket &client, const ReplayAsk &ask)
{
    const auto started = EventPoller::Clock::now();
    ReplayCut cut = pages_->after(PageProtocol::startOf(ask.resume, ask.joinedAfter, pages_->epoch()));
    if (!client.owner().remote()) {
        client.replay(cut);
        replays_.done(EventPoller::Clock::now() - started);
        return;
    }
    command(client, {.kind = ShardCommand::Kind::Replay, .client = &client,
                     .cut = std::make_shared<const ReplayCut>(std::move(cut))});
    replays_.spent(EventPoller::Clock::now() - started);
}

void TServerWinSocket::scheduleRelease()
{
    releaseWanted_ = false;
    if (releasePosted_)
        return;
    releasePosted_ = true;
    QMetaObject::invokeMethod(this, &TServerWinSocket::releaseClosed, Qt::QueuedConnection);
}

void TServerWinSocket::releaseClosed()
{
    releasePosted_ = false;
    if (poller_.dispatching()) {
        releaseWanted_ = true; // whenIdle posts it again
        return;
    }
    releaseListed([](const TServerClientWinSocket &client) { return !client.connected(); });
}

void TServerWinSocket::onEvents(std::uint32_t)
{
    if (listeningPlain())
        acceptPending(listener_.get(), DoorKind::Plain);
}

void TServerWinSocket::acceptPending(int listener, DoorKind kind)
{
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        SocketDescriptor socket(
            ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket) {
            admit(std::move(socket), peer, kind);
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            pauseAccepting();
            return;
        default: // EAGAIN: the queue is empty
            return;
        }
    }
}

void TServerWinSocket::admit(SocketDescriptor socket, const sockaddr_storage &peer, DoorKind kind)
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
        const std::optional<std::size_t> thread = nextThread();
        ConnectionOwner &owner = thread ? static_cast<ConnectionOwner &>(threads_[*thread]->shard()) : localShard_;
        auto client =
            std::make_unique<TServerClientWinSocket>(std::move(socket), transportFor(kind), owner, poller_.now());
        // A failure below releases the client, and its close undoes
        // whatever admitted() counted.
        policies_.admitted(*client, address);
        client->setId(nextId_++);
        client->setPeer(peer);
        connections_.push_back(std::move(client));
        ++totals_.accepted;
        TServerClientWinSocket &listed = *connections_.back();
        if (thread)
            stage(*thread, {.kind = ShardCommand::Kind::Adopt, .client = &listed});
        else
            localShard_.adopt(listed); // a refusal closes it, to be released
    } catch (const std::exception &) {
        // Out of memory, or the kernel would not watch it: this client is
        // dropped (its descriptor closed), the others are unaffected.
    }
}

TransportHandle TServerWinSocket::transportFor(DoorKind kind) const
{
    switch (kind) {
    case DoorKind::Tls:
        return TlsTransport::make(tlsContext_);
    case DoorKind::Web:
        return WebSocketTransport::make(webOrigins_->secure ? TlsTransport::make(tlsContext_)
                                                            : PlainTcpTransport::shared(),
                                        webOrigins_, pages_->head());
    case DoorKind::Plain:
        break;
    }
    return PlainTcpTransport::shared();
}

void TServerWinSocket::pauseAccepting()
{
    // The pending connections wait in the kernel's queue meanwhile; clients
    // already connected go on being served. Should the kernel refuse even
    // this, the listener stays readable and the next pass tries again.
    if (listeningPlain())
        (void)poller_.modify(listener_.get(), 0, this);
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid())
            (void)poller_.modify(door->listener.get(), 0, door);
    }
    acceptResume_->start();
}

void TServerWinSocket::resumeAccepting()
{
    const bool plain = !listeningPlain() || poller_.modify(listener_.get(), EPOLLIN, this);
    bool doors = true;
    for (Door *door : {&tlsDoor_, &webDoor_}) {
        if (door->listener.valid())
            doors = poller_.modify(door->listener.get(), EPOLLIN, door) && doors;
    }
    if (!plain || !doors)
        acceptResume_->start(); // tried again later
}

std::optional<std::size_t> TServerWinSocket::nextThread()
{
    if (threads_.empty())
        return std::nullopt;
    nextThread_ = (nextThread_ + 1) % threads_.size();
    return nextThread_;
}

std::size_t TServerWinSocket::threadOf(const TServerClientWinSocket &client) const
{
    const ConnectionOwner &owner = client.owner();
    for (std::size_t i = 0;; ++i) {
        if (&static_cast<const ConnectionOwner &>(threads_[i]->shard()) == &owner)
            return i;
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
            Arrivals &waiting = arrivals_[client];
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
            // The threads send their shares side by side: what the reply
            // held the room's sending up by is about their mean.
            policies_.chargeHistory(event.spent / std::ptrdiff_t(threads_.size()));
            if (--historyReportsDue_ == 0) {
                // In line again, in order, but for the one whose turn it is.
                for (TServerClientWinSocket *waiting : std::exchange(historyLine_, {}))
                    waiting->release(ReadHold::Turn);
            }
            break;
        case RoomEvent::Kind::ReplayWanted:
            if (!closing_) // it is being closed, as every client is
                replays_.wait(*client, std::move(event.ask));
            break;
        case RoomEvent::Kind::Replayed:
            // One thread queued it while the others went on: what it held
            // the room's sending up by is its part of their time.
            replays_.done(event.spent / std::ptrdiff_t(threads_.size()));
            break;
        case RoomEvent::Kind::Closed:
            // What it sent before it closed is read first, as from a
            // socket that still holds it, unless its reading is held.
            if (arrivals_.contains(client))
                readArrivals(*client);
            client->markClosed();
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
        const auto waiting = arrivals_.find(&client);
        if (waiting == arrivals_.end()) {
            if (client.connected() && !client.holdsReading())
                command(client, {.kind = ShardCommand::Kind::Resume, .client = &client});
            return;
        }
        if (!client.connected() || client.holdsReading() || !waiting->second.complete)
            return; // its release asks again
        const std::size_t before = waiting->second.next;
        readable(client);
        const auto after = arrivals_.find(&client);
        if (after != arrivals_.end() && after->second.next == before && !client.holdsReading())
            (void)takeArrival(client); // a handler that read nothing: drained, as from a socket
    }
}

QByteArray TServerWinSocket::takeArrival(TServerClientWinSocket &client)
{
    const auto waiting = arrivals_.find(&client);
    if (waiting == arrivals_.end())
        return {};
    Arrivals &arrivals = waiting->second;
    QByteArray chunk = std::move(arrivals.chunks[arrivals.next++]);
    if (arrivals.next == arrivals.chunks.size() && arrivals.complete)
        arrivals_.erase(waiting);
    return chunk;
}

std::optional<char> TServerWinSocket::firstArrival(const TServerClientWinSocket &client) const
{
    const auto waiting = arrivals_.find(&client);
    if (waiting == arrivals_.end() || waiting->second.next == waiting->second.chunks.size())
        return std::nullopt;
    return waiting->second.chunks[waiting->second.next].front();
}

void TServerWinSocket::readingReleased(TServerClientWinSocket &client)
{
    if (!arrivals_.contains(&client)) {
        command(client, {.kind = ShardCommand::Kind::Resume, .client = &client});
        return;
    }
    readArrivalsLater(client);
}

// A release comes from inside a decision (a policy's check, another
// client's relay): the released client's chunks are read after it.
void TServerWinSocket::readArrivalsLater(TServerClientWinSocket &client)
{
    if (!client.roomMark()) {
        client.setRoomMark(true);
        released_.push_back(&client);
    }
    if (!releasedPosted_) {
        releasedPosted_ = true;
        QMetaObject::invokeMethod(this, &TServerWinSocket::readReleased, Qt::QueuedConnection);
    }
}

void TServerWinSocket::readReleased()
{
    releasedPosted_ = false;
    for (TServerClientWinSocket *client : std::exchange(released_, {})) {
        client->setRoomMark(false);
        readArrivals(*client); // nothing, for one closed meanwhile
    }
    sendCommands();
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
    stage(threadOf(client), std::move(command));
}

void TServerWinSocket::stage(std::size_t thread, ShardCommand command)
{
    staged_[thread].push_back(std::move(command));
    if (!commandsPosted_) {
        // Sent at the end of the poller's pass, or, outside one (a timer,
        // the control socket, a modal box's nested loop), on the loop's
        // next turn, with whatever else is decided before then.
        commandsPosted_ = true;
        QMetaObject::invokeMethod(this, &TServerWinSocket::sendCommands, Qt::QueuedConnection);
    }
}

void TServerWinSocket::sendCommands()
{
    commandsPosted_ = false;
    for (std::size_t i = 0; i < threads_.size(); ++i)
        threads_[i]->post(staged_[i]);
}
