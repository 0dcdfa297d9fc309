#include "ClusterRoom.h"

#include "DeliveryPositions.h"
#include "EClusterError.h"
#include "Relay.h"
#include "TServerSocket.h"

#include <QCryptographicHash>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// A start waits this long for the stream's messages up to its end.
constexpr auto kCatchUpLimit = std::chrono::seconds(30);
// While flow control waits, the stream's messages are looked at again this
// often.
constexpr int kApplyRetryMs = 5;
// Messages relayed in one go at most, the rest after the loop's next turn:
// the queue sizes I/O threads report, on which flow control decides, come
// in between.
constexpr std::size_t kMessagesPerTurn = 256;

// The pages' epoch: the stream's identity, the same on every hub of the
// room, as a short token.
QByteArray epochOf(const StreamState &stream)
{
    const QByteArray identity = stream.name + '\n' + QByteArray::number(qint64(stream.created));
    return QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16);
}

} // namespace

ClusterRoom::ClusterRoom(TServerSocket &server, MessageLog &log, const ClusterSettings &settings, QObject *parent)
    : QObject(parent), server_(server), log_(log), room_(settings.room),
      link_(std::make_unique<NatsLink>(settings, events_)), applyLater_(new QTimer(this)),
      sendAgainLater_(new QTimer(this))
{
    applyLater_->setSingleShot(true);
    connect(applyLater_, &QTimer::timeout, this, &ClusterRoom::applyWaiting);
    sendAgainLater_->setSingleShot(true);
    sendAgainLater_->setInterval(100);
    connect(sendAgainLater_, &QTimer::timeout, this, &ClusterRoom::sendAgain);
    events_.watch(server.Socket().poller(), [this](std::vector<LinkEvent> &events) { receive(events); });

    // After a clear point the log is empty: it is rebuilt from the message
    // after the last one on. Without one, everything the stream holds is
    // what the room has said.
    const StreamState stream = link_->openStream();
    // Someone made it before, an operator perhaps, on purpose: said, and
    // not changed.
    if (stream.found && *stream.found != link_->madeSettings())
        std::fprintf(stderr,
                     "trelvana: the room's stream trelvana-%s was made with other settings, used as they are: %s\n",
                     room_.constData(), describeSettings(*stream.found, link_->madeSettings()).constData());
    const RoomStream::Start start = RoomStream::startOf(stream);
    if (start.clearPointLost)
        std::fprintf(stderr,
                     "trelvana: the room's stream no longer holds its last clear point; the log starts at "
                     "message %llu\n",
                     static_cast<unsigned long long>(start.from));
    stream_.emplace(log_, start.from, stream.last);
    // The pages' positions are the stream's sequences: a page that comes
    // back through any hub of the room, or to this one restarted, is sent
    // what the stream said after where it was, from what this hub read.
    pages_ = server_.Socket().pageHistory();
    if (pages_)
        pages_->followStream(epochOf(stream), start.from - 1);
    link_->follow(start.from);
    // No client is accepted before the loop runs: whoever comes is given
    // what the stream says after this.
    const auto deadline = std::chrono::steady_clock::now() + kCatchUpLimit;
    while (!stream_->caughtUp()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw EClusterError::because("the room's stream was not read to its end within 30 s");
        if (waiting_.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        events_.takeAll();
        applyWaiting();
    }
    server_.OnClientRead = [this](QObject *, TServerClientWinSocket &client) { clientRead(client); };
}

ClusterRoom::~ClusterRoom()
{
    server_.OnClientRead = nullptr;
    server_.Socket().pauseReading(false);
}

void ClusterRoom::clientRead(TServerClientWinSocket &client)
{
    const QByteArray chunk = client.ReceiveText();
    if (chunk.isEmpty())
        return;
    // A read larger than one publish may carry goes as the reads it could
    // have been: a chunk is whatever one read yields.
    const qsizetype largest = link_->largestChunk();
    if (chunk.size() <= largest)
        publish(chunk);
    else
        for (qsizetype at = 0; at < chunk.size(); at += largest)
            publish(chunk.mid(at, largest));
    // The pacing charges the sender what its chunk will make this hub send.
    TServerWinSocket &connections = server_.Socket();
    const std::size_t each = chunk.front() == kHistoryRequest
                                 ? sizeof kHistoryMarker - 1 + std::size_t(log_.text().size())
                                 : std::size_t(chunk.size());
    connections.chargeOutput(client, each * std::size_t(connections.ActiveConnections()));
    updateReading();
}

void ClusterRoom::publish(const QByteArray &chunk)
{
    const std::uint64_t number = ++published_;
    unacknowledged_.emplace(number, chunk);
    link_->publish(number, chunk);
}

void ClusterRoom::receive(std::vector<LinkEvent> &events)
{
    for (LinkEvent &event : events) {
        switch (event.kind) {
        case LinkEvent::Kind::Message:
            waiting_.push_back(std::move(event));
            break;
        case LinkEvent::Kind::Acked:
            unacknowledged_.erase(event.sequence);
            failureReported_ = false;
            break;
        case LinkEvent::Kind::Failed:
            if (!unacknowledged_.contains(event.sequence))
                break;
            failed_.push_back(event.sequence);
            // Expected while the link is down; otherwise said once, until
            // a publish is taken again.
            if (linkUp_ && !recovering_ && !failureReported_) {
                std::fprintf(stderr, "trelvana: NATS did not take a chunk (%s); sending it again\n",
                             event.payload.constData());
                failureReported_ = true;
            }
            // Nothing read from now on goes out before it.
            recovering_ = true;
            break;
        case LinkEvent::Kind::Lost:
            if (linkUp_)
                std::fputs("trelvana: NATS link lost; clients wait\n", stderr);
            linkUp_ = false;
            recovering_ = true;
            break;
        case LinkEvent::Kind::Back:
            if (!linkUp_)
                std::fputs("trelvana: NATS link back\n", stderr);
            linkUp_ = true;
            break;
        }
    }
    if (!failed_.empty() && linkUp_ && !sendAgainLater_->isActive())
        sendAgainLater_->start();
    applyWaiting();
    updateReading();
}

void ClusterRoom::sendAgain()
{
    if (!linkUp_)
        return; // once it is back
    // In the order first sent; the stream drops those it holds already.
    std::vector<std::uint64_t> failed;
    failed.swap(failed_);
    std::ranges::sort(failed);
    for (std::uint64_t number : failed) {
        const auto chunk = unacknowledged_.find(number);
        if (chunk != unacknowledged_.end())
            link_->publish(number, chunk->second);
    }
}

void ClusterRoom::applyWaiting()
{
    std::size_t taken = 0;
    std::vector<QByteArray> relayed; // sent together when the run ends
    while (!waiting_.empty()) {
        if (!server_.Socket().takingChunks()) {
            applyLater_->start(kApplyRetryMs);
            break;
        }
        if (taken == kMessagesPerTurn) {
            applyLater_->start(0);
            break;
        }
        apply(waiting_.front(), relayed);
        waiting_.pop_front();
        ++taken;
    }
    relay(relayed);
    if (taken > 0)
        link_->taken(taken);
}

void ClusterRoom::apply(const LinkEvent &message, std::vector<QByteArray> &relayed)
{
    // Read before this hub started: sent then, by the hubs of the room, and
    // kept for the pages here as they were sent.
    const bool sentBefore = !stream_->caughtUp() && message.sequence > stream_->lastSequence();
    const RoomStream::Step step = stream_->apply(message);
    if (pages_ && sentBefore && step.kind == RoomStream::Step::Kind::None && !message.marker
        && !message.payload.isEmpty())
        pages_->record(message.payload.front() == kHistoryRequest ? logChunk(message.payload, log_) : message.payload,
                       message.sequence);
    if (step.lost)
        std::fprintf(stderr, "trelvana: the room's stream dropped messages %llu to %llu before this hub read them\n",
                     static_cast<unsigned long long>(step.lost->first),
                     static_cast<unsigned long long>(step.lost->second));
    if (step.clearPoint)
        link_->markClear(*step.clearPoint);
    switch (step.kind) {
    case RoomStream::Step::Kind::None:
        break;
    case RoomStream::Step::Kind::Relay:
        relayed.push_back(message.payload);
        relayedPositions_.push_back(pages_ ? pages_->record(message.payload, message.sequence) : 0);
        break;
    case RoomStream::Step::Kind::History: {
        relay(relayed); // the chunks before it go first
        TServerWinSocket &connections = server_.Socket();
        const auto started = EventPoller::Clock::now();
        const QByteArray reply = logChunk(message.payload, log_);
        const std::uint64_t position = pages_ ? pages_->record(reply, message.sequence) : 0;
        const DeliveryPositions::Scope named(&reply, &position, 1);
        sendToAll(reply, connections);
        connections.chargeHistory(started);
        connections.countRelay(message.payload, true);
        break;
    }
    }
}

void ClusterRoom::relay(std::vector<QByteArray> &chunks)
{
    if (chunks.empty())
        return;
    TServerWinSocket &connections = server_.Socket();
    {
        const DeliveryPositions::Scope named(chunks.data(), relayedPositions_.data(), chunks.size());
        sendEachToAll(chunks, connections);
    }
    for (const QByteArray &chunk : chunks)
        connections.countRelay(chunk, false);
    chunks.clear();
    relayedPositions_.clear();
}

void ClusterRoom::updateReading()
{
    if (recovering_ && linkUp_ && unacknowledged_.empty())
        recovering_ = false;
    server_.Socket().pauseReading(!linkUp_ || recovering_ || unacknowledged_.size() >= kPublishWindow);
}
