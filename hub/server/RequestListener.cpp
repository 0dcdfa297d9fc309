#include "RequestListener.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per readiness event, as the room's listener takes them.
constexpr int kAcceptsPerEvent = 16;
// While a closed peer waits for an event batch to end before it is freed
// (a modal box's loop runs inside one), the timer looks again this often.
constexpr std::chrono::milliseconds kFreeRetry{100};

} // namespace

struct RequestListener::Peer final : PollTarget {
    enum class Stage : std::uint8_t { Reading, Sending, Lingering, Gone };

    Peer(RequestListener &listener, SocketDescriptor descriptor, Clock::time_point until)
        : owner(listener), socket(std::move(descriptor)), deadline(until)
    {
    }
    // An event for a peer already closed (a batch that fetched it before
    // its close) finds it Gone, and is dropped.
    void onEvents(std::uint32_t events) override
    {
        if (stage != Stage::Gone)
            owner.serve(*this, events);
    }

    RequestListener &owner;
    SocketDescriptor socket;
    Clock::time_point deadline;
    Stage stage = Stage::Reading;
    QByteArray request;
    QByteArray answer;
    qsizetype sent = 0;
    qsizetype discarded = 0;
};

RequestListener::RequestListener(EventPoller &poller, SocketDescriptor listener, std::chrono::milliseconds requestTime,
                                 Handlers handlers, QObject *parent)
    : QObject(parent), poller_(poller), listener_(std::move(listener)), requestTime_(requestTime),
      handlers_(std::move(handlers)), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &RequestListener::expire);
    poller_.add(listener_.get(), EPOLLIN, this);
}

RequestListener::~RequestListener()
{
    for (const auto &peer : peers_)
        poller_.remove(peer->socket.get());
    poller_.remove(listener_.get());
}

void RequestListener::onEvents(std::uint32_t)
{
    acceptPending();
}

void RequestListener::acceptPending()
{
    for (int i = 0; i < kAcceptsPerEvent && peers_.size() < std::size_t(kMaxPeers); ++i) {
        SocketDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                pausedUntil_ = poller_.now() + kAcceptPause; // the rest wait in the kernel's queue
            break; // else EAGAIN: the queue is empty
        }
        try {
            auto peer = std::make_unique<Peer>(*this, std::move(socket), poller_.now() + requestTime_);
            poller_.add(peer->socket.get(), EPOLLIN, peer.get());
            peers_.push_back(std::move(peer));
        } catch (const std::exception &) {
            continue; // no memory, or no watch: this peer goes unanswered
        }
        Peer &peer = *peers_.back();
        if (handlers_.refusal) {
            if (std::optional<QByteArray> refusal = handlers_.refusal(peer.socket.get()))
                startSending(peer, std::move(*refusal));
        }
    }
    watchListener();
    rearm();
}

void RequestListener::serve(Peer &peer, std::uint32_t events)
{
    switch (peer.stage) {
    case Peer::Stage::Reading:
        readRequest(peer);
        break;
    case Peer::Stage::Sending:
        if (events & (EPOLLERR | EPOLLHUP))
            close(peer); // it will read no more
        else
            sendMore(peer);
        break;
    case Peer::Stage::Lingering:
        discard(peer);
        break;
    case Peer::Stage::Gone:
        break;
    }
}

void RequestListener::readRequest(Peer &peer)
{
    char buffer[4096];
    const ssize_t got = ::recv(peer.socket.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        close(peer); // gone before it asked: nobody to answer
        return;
    }
    peer.request.append(buffer, got);
    if (std::optional<QByteArray> reply = handlers_.answer(peer.request))
        startSending(peer, std::move(*reply));
}

void RequestListener::startSending(Peer &peer, QByteArray answer)
{
    peer.request = {};
    if (heldBytes_ + answer.size() > kHeldAnswerBytes && handlers_.overflow)
        answer = handlers_.overflow(answer.size());
    peer.answer = std::move(answer);
    heldBytes_ += peer.answer.size();
    peer.stage = Peer::Stage::Sending;
    peer.deadline = poller_.now() + kSendTime;
    if (!poller_.modify(peer.socket.get(), EPOLLOUT, &peer)) {
        close(peer);
        return;
    }
    sendMore(peer);
}

void RequestListener::sendMore(Peer &peer)
{
    while (peer.sent < peer.answer.size()) {
        const ssize_t sent = ::send(peer.socket.get(), peer.answer.constData() + peer.sent,
                                    std::size_t(peer.answer.size() - peer.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            peer.sent += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // told again when it has read some
        close(peer);
        return;
    }
    heldBytes_ -= peer.answer.size();
    peer.answer = {};
    ::shutdown(peer.socket.get(), SHUT_WR);
    peer.stage = Peer::Stage::Lingering;
    peer.deadline = poller_.now() + kLingerTime;
    if (!poller_.modify(peer.socket.get(), EPOLLIN, &peer))
        close(peer);
    rearm();
}

void RequestListener::discard(Peer &peer)
{
    char buffer[4096];
    const ssize_t got = ::recv(peer.socket.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got > 0 && (peer.discarded += got) <= kLingerBytes)
        return;
    close(peer); // its close, an error, or more than it may send
}

void RequestListener::close(Peer &peer)
{
    if (peer.stage == Peer::Stage::Sending)
        heldBytes_ -= peer.answer.size();
    peer.stage = Peer::Stage::Gone;
    peer.answer = {};
    poller_.remove(peer.socket.get());
    peer.socket.reset(); // its descriptor is free at once
    const auto found = std::ranges::find_if(peers_, [&](const auto &entry) { return entry.get() == &peer; });
    gone_.push_back(std::move(*found));
    peers_.erase(found);
    watchListener();
    rearm();
}

void RequestListener::expire()
{
    const Clock::time_point now = poller_.stamp();
    if (pausedUntil_ && *pausedUntil_ <= now) {
        pausedUntil_.reset();
        watchListener();
    }
    // Copied first: a peer that expires leaves peers_.
    std::vector<Peer *> due;
    for (const auto &peer : peers_) {
        if (peer->deadline <= now)
            due.push_back(peer.get());
    }
    for (Peer *peer : due) {
        if (peer->stage == Peer::Stage::Reading && !handlers_.late.isEmpty())
            startSending(*peer, handlers_.late);
        else
            close(*peer);
    }
    // Inside a nested loop an outer batch may still name a closed peer.
    freeDeferred_ = poller_.dispatching();
    if (!freeDeferred_)
        gone_.clear();
    rearm();
}

// Watched while it may accept: not resting, and room for another peer.
void RequestListener::watchListener()
{
    const bool wanted = !pausedUntil_ && peers_.size() < std::size_t(kMaxPeers);
    if (wanted == watching_)
        return;
    // Should the kernel refuse, the state stays as it was and the next
    // accept or close tries again.
    if (poller_.modify(listener_.get(), wanted ? std::uint32_t(EPOLLIN) : 0u, this))
        watching_ = wanted;
}

// The timer wakes for the earliest deadline, the end of a rest, or a
// closed peer to free.
void RequestListener::rearm()
{
    std::optional<Clock::time_point> next = pausedUntil_;
    for (const auto &peer : peers_)
        next = next ? std::min(*next, peer->deadline) : peer->deadline;
    const Clock::time_point now = Clock::now();
    if (!gone_.empty()) {
        // Outside a nested loop the timer cannot fire before the batch that
        // closed them has ended.
        const Clock::time_point free = now + (freeDeferred_ ? Clock::duration(kFreeRetry) : Clock::duration::zero());
        next = next ? std::min(*next, free) : free;
    }
    if (!next) {
        timer_->stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - now, Clock::duration::zero()));
    timer_->start(wait);
}
