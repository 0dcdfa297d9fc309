#include "TServerClientWinSocket.h"

#include "ConnectionOwner.h"
#include "ConnectionRoom.h"
#include "PassBatch.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// Queued chunks handed to the kernel in one gathering send.
constexpr int kChunksPerSend = 64;

} // namespace

TServerClientWinSocket::TServerClientWinSocket(SocketDescriptor socket, TransportHandle transport,
                                               ConnectionOwner &owner, EventPoller::Clock::time_point since)
    : socket_(std::move(socket)), transport_(std::move(transport)), owner_(owner), since_(since)
{
    onIoThread_ = owner.room() != nullptr;
    // A handshake begins when the peer's first bytes are reported, which is
    // a read, and under the owner's bound for each pass, even when they
    // came with the connection: a flood of accepts is not a flood of
    // signatures in one pass.
    handshaking_ = transport_->opensWithHandshake();
    framed_ = transport_->framesMessages();
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    closeNow(); // the server forgets it before it goes
}

void TServerClientWinSocket::setPeer(const sockaddr_storage &address)
{
    peerAddress_ = PeerAddress::fromSocketAddress(address);
    peerIPv6_ = address.ss_family == AF_INET6;
    // sin_port and sin6_port lie at the same place.
    peerPort_ = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

sockaddr_storage TServerClientWinSocket::peer() const
{
    sockaddr_storage address{};
    if (peerIPv6_) {
        auto &ipv6 = reinterpret_cast<sockaddr_in6 &>(address);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(peerPort_);
        std::memcpy(&ipv6.sin6_addr, peerAddress_.bytes.data(), sizeof ipv6.sin6_addr);
    } else {
        // PeerAddress holds an IPv4 address in its last four bytes.
        auto &ipv4 = reinterpret_cast<sockaddr_in &>(address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(peerPort_);
        std::memcpy(&ipv4.sin_addr, peerAddress_.bytes.data() + 12, sizeof ipv4.sin_addr);
    }
    return address;
}

void TServerClientWinSocket::watch()
{
    owner_.poller().add(socket_.get(), kReadEvents, this);
    watchesReads_ = true;
}

QByteArray TServerClientWinSocket::ReceiveText()
{
    return onIoThread_ ? owner_.room()->takeArrival(*this) : receive();
}

QByteArray TServerClientWinSocket::receive()
{
    if (!isOpen())
        return {};
    // The kernel grows a fast sender's receive buffer to tens of MiB; taking
    // all of it as one chunk would put every queue that far past the marks
    // (and a second such chunk a reader that keeps up past the cap).
    QByteArray chunk;
    const bool failed = transport_->receive(fd(), chunk, kMaxChunkBytes).failed;
    bytesIn_ += std::uint64_t(chunk.size());
    sendControl(); // a failure's own last word (a WebSocket close) included
    if (failed && transport_->lastWordSaid())
        closeAfterLastWord();
    else if (failed)
        closeNow();
    else
        noteHeld();
    return chunk;
}

void TServerClientWinSocket::sendControl()
{
    if (const QByteArray control = transport_->takeControl(!queue_.empty()); !control.isEmpty())
        sendWhole(control);
}

void TServerClientWinSocket::noteHeld()
{
    const std::size_t held = transport_->heldBytes();
    const std::size_t before = held_.get();
    if (held == before || !isOpen())
        return;
    held_ = held;
    if (queue_.heldMemory() + held > kMaxQueuedBytes) {
        cutNow(CutReason::OverQueueCap);
        return;
    }
    if (held > before)
        owner_.queueGrew(*this);
    else
        owner_.queueShrank(*this);
}

bool TServerClientWinSocket::probe()
{
    if (!isOpen())
        return true;
    if (!transport_->probe())
        return false;
    sendControl();
    noteHeld();
    return true;
}

std::optional<char> TServerClientWinSocket::FirstWaitingByte() const
{
    if (onIoThread_)
        return owner_.room()->firstArrival(*this);
    return isOpen() ? transport_->firstWaiting(fd()) : std::nullopt;
}

bool TServerClientWinSocket::SendText(const QByteArray &data)
{
    if (!isOpen() || data.isEmpty())
        return isOpen();
    if (!framed_)
        return sendWhole(data);
    // Messages are chunks of their own, never merged as a plain stream's
    // bytes are: those relayed in one pass leave in one send when the owner
    // flushes, not one send each.
    corkOrQueue(data);
    return isOpen();
}

void TServerClientWinSocket::deliver(const QByteArray &chunk)
{
    if (isOpen() && !chunk.isEmpty())
        corkOrQueue(chunk);
}

// Into the pass's batch that all such clients share (a WebSocket's messages
// behind their headers, a byte stream's bytes as they are), to leave in one
// send when the owner ends the pass. Only what a client takes from it goes
// into the batch, so that a flush is due for every batch that holds
// anything.
void TServerClientWinSocket::corkOrQueue(const QByteArray &data)
{
    QByteArray header;
    if (framed_) {
        std::optional<QByteArray> framing = transport_->messageHeader(data);
        if (!framing) { // the transport holds it (a page's replay comes first)
            noteHeld();
            return;
        }
        header = std::move(*framing);
    }
    PassBatch &batch = owner_.batch(framed_);
    if (corked_) {
        if (batch.add(data, header).index == corkedNext_) {
            ++corkedNext_;
            return;
        }
        uncork(); // not the batch's next chunk: its own queue from here
    } else if (queue_.empty() && !handshaking_) {
        const PassBatch::Place place = batch.add(data, header);
        corked_ = true;
        corkedFrom_ = place.offset;
        corkedNext_ = place.index + 1;
        owner_.flushLater(*this);
        return;
    }
    // Behind queued output, or the handshake: in order after it.
    if (framed_)
        enqueue(header, 0);
    if (isOpen())
        enqueue(data, 0);
}

// Its part of the batch, as its own queued bytes: shared when it runs to
// the batch's end, the usual case, copied when later messages are not its.
void TServerClientWinSocket::uncork()
{
    corked_ = false;
    const PassBatch &batch = owner_.batch(framed_);
    const qsizetype end = batch.end(corkedNext_ - 1);
    const bool wasEmpty = queue_.empty();
    if (end == batch.bytes().size())
        queue_.push(batch.bytes(), corkedFrom_);
    else
        queue_.push(batch.bytes().sliced(corkedFrom_, end - corkedFrom_));
    if (queue_.heldMemory() + held_.get() > kMaxQueuedBytes) {
        cutNow(CutReason::OverQueueCap);
        return;
    }
    if (wasEmpty && updateInterest())
        owner_.queueGrew(*this);
}

void TServerClientWinSocket::flushCorked()
{
    if (!corked_ || !isOpen()) {
        corked_ = false;
        return;
    }
    const PassBatch &batch = owner_.batch(framed_);
    const qsizetype end = batch.end(corkedNext_ - 1);
    if (!queue_.empty()) {
        // A control message went first and is not all out: these follow it.
        uncork();
        return;
    }
    corked_ = false;
    // EPOLLOUT was not armed for these: a client that takes them all costs
    // no epoll_ctl. What the socket does not take waits as any queued
    // output does, under flow control from now on.
    const Transfer sent = transmit(batch.bytes().constData() + corkedFrom_, end - corkedFrom_);
    if (sent.failed) {
        closeNow();
        return;
    }
    if (sent.bytes == end - corkedFrom_)
        return;
    corkedFrom_ += sent.bytes;
    corked_ = true;
    uncork();
}

Transfer TServerClientWinSocket::transmit(const char *data, qsizetype size)
{
    const Transfer sent = transport_->send(fd(), data, size);
    bytesOut_ += std::uint64_t(sent.bytes);
    return sent;
}

Transfer TServerClientWinSocket::transmit(const iovec *parts, int count)
{
    const Transfer sent = transport_->send(fd(), parts, count);
    bytesOut_ += std::uint64_t(sent.bytes);
    return sent;
}

bool TServerClientWinSocket::SendTexts(const std::vector<QByteArray> &chunks)
{
    if (chunks.size() == 1 || framed_ || !queue_.empty() || handshaking_ || !isOpen()) {
        for (const QByteArray &chunk : chunks) {
            if (!SendText(chunk))
                return false;
        }
        return isOpen();
    }
    for (const QByteArray &chunk : chunks) {
        if (!chunk.isEmpty())
            queue_.push(chunk, 0);
    }
    sendQueued();
    if (isOpen() && !queue_.empty())
        queueJoined(true); // what the socket did not take
    return isOpen();
}

bool TServerClientWinSocket::sendWhole(const QByteArray &data)
{
    if (!queue_.empty() || handshaking_) {
        enqueue(data, 0);
        return isOpen();
    }
    const Transfer sent = transmit(data.constData(), data.size());
    if (sent.failed) {
        closeNow();
        return false;
    }
    if (sent.bytes < data.size())
        enqueue(data, sent.bytes);
    return isOpen();
}

void TServerClientWinSocket::enqueue(const QByteArray &data, qsizetype offset)
{
    const bool wasEmpty = queue_.empty();
    queue_.push(data, offset);
    queueJoined(wasEmpty);
}

void TServerClientWinSocket::queueJoined(bool wasEmpty)
{
    if (queue_.heldMemory() + held_.get() > kMaxQueuedBytes) {
        cutNow(CutReason::OverQueueCap);
        return;
    }
    if (wasEmpty && !updateInterest())
        return;
    owner_.queueGrew(*this);
}

std::size_t TServerClientWinSocket::drain()
{
    const std::size_t sentNow = sendQueued();
    // A queue that was empty already (a client the policies know for the
    // input it holds) costs no epoll_ctl.
    if (isOpen() && queue_.empty() && sentNow > 0) {
        updateInterest(); // EPOLLOUT was armed for what just left
        // Answers kept back while output waited go now.
        sendControl();
        noteHeld();
    }
    return sentNow;
}

std::size_t TServerClientWinSocket::sendQueued()
{
    std::size_t sentNow = 0;
    if (handshaking_)
        return sentNow;
    while (isOpen() && !queue_.empty()) {
        // One gathering send takes as many queued chunks as the socket will:
        // a client that fell behind by many chunks costs one system call
        // per wake-up, not one per chunk.
        iovec parts[kChunksPerSend];
        const int count = queue_.gather(parts, kChunksPerSend);
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i)
            offered += parts[i].iov_len;
        const Transfer sent = transmit(parts, count);
        if (sent.failed) {
            closeNow();
            return sentNow;
        }
        queue_.consume(std::size_t(sent.bytes));
        sentNow += std::size_t(sent.bytes);
        if (std::size_t(sent.bytes) < offered)
            break; // the socket is full: EPOLLOUT says when to go on
    }
    return sentNow;
}

// The holds of a connection on an I/O thread are the room's alone: its
// owner's thread reads nothing until the room has taken what it handed
// over, and the room takes nothing while a hold is on.
void TServerClientWinSocket::hold(ReadHold reason)
{
    const bool wasReading = holds_ == 0;
    holds_ |= std::uint8_t(reason);
    if (wasReading && !onIoThread_)
        updateInterest();
}

void TServerClientWinSocket::unhold(ReadHold reason)
{
    if (!holds(reason))
        return;
    holds_ &= std::uint8_t(~std::uint8_t(reason));
    if (holds_ != 0)
        return;
    if (onIoThread_)
        owner_.room()->readingUnheld(*this);
    else if (updateInterest() && transport_->holdsInput())
        owner_.inputHeld(*this); // no readiness event will say so
}

// The interest in reads stays while the room takes the chunks: a client
// that sends nothing more before the room says Resume costs no epoll_ctl
// either way. One whose next bytes come first is unwatched for reads when
// they are reported (onEvents); it is then read at each Resume with no
// readiness asked for, and watched again only once such a read finds
// nothing: a sender that keeps the room busy costs one epoll_ctl when it
// falls quiet, not two for every read.
void TServerClientWinSocket::awaitRoom()
{
    awaitingRoom_ = true;
}

void TServerClientWinSocket::resumeReading()
{
    awaitingRoom_ = false;
    if (!isOpen())
        return;
    if (!watchesReads_ && !handshaking_) {
        // Bytes were reported, and nothing has read them since.
        onEvents(EPOLLIN);
        if (isOpen() && mayReadNow() && !watchesReads_)
            updateInterest(); // nothing handed over: no more to read now
        return;
    }
    if (transport_->holdsInput())
        owner_.inputHeld(*this);
}

// Interest follows two facts: whether reading is allowed, and whether output
// waits. Changed only when one of them changes, so an uncongested client
// costs no epoll_ctl at all.
bool TServerClientWinSocket::updateInterest()
{
    if (!isOpen())
        return false;
    const std::uint32_t handshakeEvents = awaitsTurn_            ? 0u
                                          : handshakeWantsWrite_ ? std::uint32_t(EPOLLOUT)
                                                                 : kReadEvents;
    const std::uint32_t events = handshaking_ ? handshakeEvents
                                 : (mayReadNow() ? kReadEvents : 0u) | (queue_.empty() ? 0u : std::uint32_t(EPOLLOUT));
    if (!owner_.poller().modify(fd(), events, this)) {
        // Without the kernel's watch the queue would never drain, or the
        // client never be read: it goes, like any other failed connection.
        closeNow();
        return false;
    }
    watchesReads_ = (events & EPOLLIN) != 0;
    return true;
}

void TServerClientWinSocket::Close()
{
    if (onIoThread_)
        owner_.room()->requestClose(*this);
    else
        closeNow();
}

void TServerClientWinSocket::closeNow()
{
    if (!isOpen())
        return;
    flushCorked(); // what it was given before it is closed goes first
    if (!isOpen())
        return;
    transport_->closing(fd(), queue_.empty());
    closeSocket();
}

void TServerClientWinSocket::closeAfterLastWord()
{
    if (!isOpen())
        return;
    flushCorked();
    if (!isOpen())
        return;
    if (handshaking_)
        queue_.clear(); // relayed for after a handshake that is not to be
    else if (!queue_.empty())
        drain(); // the last word waits behind output
    if (!isOpen())
        return;
    if (!queue_.empty()) {
        closeNow();
        return;
    }
    transport_->closing(fd(), true); // TLS: close_notify
    owner_.poller().remove(socket_.get());
    owner_.linger(SocketDescriptor(socket_.release()));
    owner_.closed(*this);
}

void TServerClientWinSocket::cut(CutReason reason)
{
    if (onIoThread_)
        owner_.room()->requestCut(*this, reason);
    else
        cutNow(reason);
}

void TServerClientWinSocket::cutNow(CutReason reason)
{
    if (!isOpen())
        return;
    // One still in its handshake never joined the room: whatever ends it
    // (a relay it could not be sent yet that stalled, the budget), it is a
    // handshake that did not finish.
    if (handshaking_) {
        refuseHandshake();
        return;
    }
    owner_.cutting(*this, reason);
    socket_.resetOnClose();
    closeSocket();
}

void TServerClientWinSocket::refuseHandshake()
{
    if (!isOpen())
        return;
    owner_.handshakeFailed(*this);
    socket_.resetOnClose();
    closeSocket();
}

void TServerClientWinSocket::closeSocket()
{
    owner_.poller().remove(socket_.get());
    socket_.reset();
    queue_.clear();
    owner_.closed(*this);
}

void TServerClientWinSocket::handshakeStep(bool peerShut)
{
    if (owner_.mayHandshake(*this)) {
        stepHandshake(peerShut);
        return;
    }
    // Still ready, but not watched until its turn: a socket the kernel went
    // on reporting would come before others that are ready, the room's
    // clients among them, in every pass until then.
    awaitsTurn_ = true;
    updateInterest();
}

void TServerClientWinSocket::takeHandshakeTurn()
{
    awaitsTurn_ = false;
    if (updateInterest())
        stepHandshake();
}

void TServerClientWinSocket::stepHandshake(bool peerShut)
{
    Handshake step = transport_->handshake(fd());
    // The peer has sent all it will, the handshake has taken all of it and
    // still waits for more: it never will be done.
    if (step == Handshake::WantRead && peerShut && !transport_->inputWaiting(fd()))
        step = Handshake::Left;
    switch (step) {
    case Handshake::Failed:
        refuseHandshake();
        return;
    case Handshake::Refused:
        owner_.handshakeFailed(*this);
        [[fallthrough]];
    case Handshake::Answered:
        // The answer went whole; the peer may still be sending its request.
        closeAfterLastWord();
        return;
    case Handshake::Left:
        // The peer has gone: nothing is counted, and nobody is left to read.
        closeNow();
        return;
    default:
        break;
    }
    noteHeld(); // a request as it arrives, a handshake's state
    if (!isOpen())
        return;
    const bool wantsWrite = step == Handshake::WantWrite;
    if (step != Handshake::Done) {
        if (wantsWrite != handshakeWantsWrite_) {
            handshakeWantsWrite_ = wantsWrite;
            updateInterest();
        }
        return;
    }
    handshaking_ = false;
    if (!updateInterest())
        return;
    // A transport that asks for a replay keeps every chunk until the room
    // hands over its cut; its reading waits for it no more than anyone's.
    if (std::optional<ReplayAsk> ask = transport_->replayAsk()) {
        owner_.replayWanted(*this, std::move(*ask));
    } else if (!queueOpening(nullptr)) {
        return;
    }
    // What was relayed to it meanwhile goes now, and what it sent with its
    // last handshake bytes is read: no readiness event would report it.
    if (!queue_.empty() && drain() > 0 && isOpen())
        owner_.queueShrank(*this);
    if (isOpen() && transport_->inputWaiting(fd()))
        owner_.readable(*this);
}

// The opening goes before anything queued: nothing is, for a transport
// that has one keeps every chunk until then.
bool TServerClientWinSocket::queueOpening(const ReplayCut *cut)
{
    const std::vector<QByteArray> opening = transport_->takeOpening(cut);
    if (opening.empty())
        return true;
    const bool wasEmpty = queue_.empty();
    for (const QByteArray &piece : opening)
        queue_.push(piece, 0);
    sendQueued();
    noteHeld();
    if (isOpen() && !queue_.empty())
        queueJoined(wasEmpty);
    return isOpen();
}

void TServerClientWinSocket::replay(const ReplayCut &cut)
{
    if (isOpen())
        (void)queueOpening(&cut);
}

void TServerClientWinSocket::onEvents(std::uint32_t events)
{
    if (!isOpen())
        return;
    if (handshaking_) {
        if (events & (EPOLLHUP | EPOLLERR))
            closeNow();
        else
            handshakeStep(events & EPOLLRDHUP);
        return;
    }
    if (events & EPOLLOUT) {
        if (drain() > 0 && isOpen())
            owner_.queueShrank(*this);
    }
    if (!isOpen())
        return;
    if (!mayReadNow()) {
        // A reset or a failed socket is reported whatever the interest; its
        // data is lost to the reset anyway, and level-triggered it would be
        // reported on every pass until it is closed.
        if (events & (EPOLLHUP | EPOLLERR))
            closeNow();
        else if (watchesReads_ && (events & (EPOLLIN | EPOLLRDHUP)))
            updateInterest(); // bytes before the room's Resume (awaitRoom)
        return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Data first: a peer that sends and closes still has its last chunk
        // relayed; the close is seen again on the next pass.
        if (transport_->inputWaiting(fd()))
            owner_.readable(*this);
        else
            closeNow();
    } else if (events & EPOLLIN) {
        owner_.readable(*this);
    }
    if (framed_)
        readHeldInput();
}

void TServerClientWinSocket::readHeldInput()
{
    // What one read of the socket decoded is read now, as a plain client's
    // one chunk would be, up to a bound; the rest on a later pass.
    for (int i = 0; i < kMessagesPerRead && isOpen() && mayReadNow() && transport_->holdsInput(); ++i)
        owner_.readable(*this);
    if (isOpen() && mayReadNow() && transport_->holdsInput())
        owner_.inputHeld(*this);
}
