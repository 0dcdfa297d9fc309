/*
 * Accepts peers on a listening socket and carries each through one exchange. An accepted peer gets
 * a notifier and a deadline; reads add to its request until the answer handler replies, and an
 * answer, a timeout, a hang-up or a read error all end in finish(), which drops it from the list.
 */
#include "RequestListener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

// Members are destroyed in reverse order, so the notifier is gone before the descriptor it watches
// is closed.
struct RequestListener::Peer {
    SocketDescriptor socket;
    QByteArray request;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QTimer> deadline;
};

RequestListener::RequestListener(SocketDescriptor listener, int timeoutMs, Handlers handlers, QObject *parent)
    : QObject(parent), listener_(std::move(listener)), timeoutMs_(timeoutMs), handlers_(std::move(handlers))
{
    auto *accepts = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
    connect(accepts, &QSocketNotifier::activated, this, &RequestListener::acceptPending);
}

// Defined here because destroying peers_ needs Peer complete.
RequestListener::~RequestListener() = default;

void RequestListener::acceptPending()
{
    for (;;) {
        SocketDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket)
            return;
        if (handlers_.refusal) {
            if (const std::optional<QByteArray> refusal = handlers_.refusal(socket.get())) {
                (void)::send(socket.get(), refusal->constData(), std::size_t(refusal->size()), MSG_NOSIGNAL);
                continue;
            }
        }
        auto peer = std::make_unique<Peer>();
        // The handlers below may keep this pointer: they are connected to the notifier and timer
        // the peer itself owns, and end with them.
        Peer *raw = peer.get();
        peer->socket = std::move(socket);
        peer->readable = std::make_unique<QSocketNotifier>(raw->socket.get(), QSocketNotifier::Read);
        connect(peer->readable.get(), &QSocketNotifier::activated, this, [this, raw] { readFrom(raw); });
        peer->deadline = std::make_unique<QTimer>();
        peer->deadline->setSingleShot(true);
        connect(peer->deadline.get(), &QTimer::timeout, this, [this, raw] { finish(raw, handlers_.late); });
        // Started once and not renewed by reads, so it bounds the whole request, however slowly it
        // trickles in.
        peer->deadline->start(timeoutMs_);
        peers_.push_back(std::move(peer));
    }
}

void RequestListener::readFrom(Peer *peer)
{
    char buffer[4096];
    const ssize_t got = ::recv(peer->socket.get(), buffer, sizeof buffer, 0);
    // Zero means the peer ended its sending before its request was complete: it is closed without
    // a reply.
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        finish(peer, {});
        return;
    }
    peer->request.append(buffer, got);
    if (const std::optional<QByteArray> reply = handlers_.answer(peer->request))
        finish(peer, *reply);
}

// Answers, closes, and lets the peer go after this event: its notifier is
// the one that called.
void RequestListener::finish(Peer *peer, const QByteArray &reply)
{
    if (!reply.isEmpty())
        (void)::send(peer->socket.get(), reply.constData(), std::size_t(reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(peer->socket.get(), SHUT_WR);
    peer->readable->setEnabled(false);
    peer->deadline->stop();
    const auto found = std::ranges::find_if(peers_, [&](const auto &entry) { return entry.get() == peer; });
    if (found == peers_.end())
        return;
    // Moved out first, so that erasing the entry does not delete the notifier while its signal is
    // still being delivered.
    std::shared_ptr<Peer> gone(std::move(*found));
    peers_.erase(found);
    // The empty lambda matters for its capture, which keeps the peer alive until the event loop
    // has run it.
    QTimer::singleShot(0, this, [gone] {});
}
