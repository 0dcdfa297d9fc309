#include "MetricsEndpoint.h"

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "Listener.h"
#include "Metrics.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

struct MetricsEndpoint::Peer {
    SocketDescriptor socket;
    QByteArray request;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QTimer> deadline;
};

MetricsEndpoint::MetricsEndpoint(const TServerWinSocket &server, const QString &address, quint16 port,
                                 QObject *parent)
    : QObject(parent), server_(server), listener_(openListener(address, port))
{
    auto *accepts = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
    connect(accepts, &QSocketNotifier::activated, this, &MetricsEndpoint::acceptPending);
}

MetricsEndpoint::~MetricsEndpoint() = default;

QString MetricsEndpoint::address() const
{
    return addressText(boundAddress(listener_.get()));
}

quint16 MetricsEndpoint::port() const
{
    return portOf(boundAddress(listener_.get()));
}

void MetricsEndpoint::acceptPending()
{
    for (;;) {
        SocketDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket)
            return;
        auto peer = std::make_unique<Peer>();
        Peer *raw = peer.get();
        peer->socket = std::move(socket);
        peer->readable = std::make_unique<QSocketNotifier>(raw->socket.get(), QSocketNotifier::Read);
        connect(peer->readable.get(), &QSocketNotifier::activated, this, [this, raw] { readFrom(raw); });
        peer->deadline = std::make_unique<QTimer>();
        peer->deadline->setSingleShot(true);
        connect(peer->deadline.get(), &QTimer::timeout, this, [this, raw] { finish(raw, {}); });
        peer->deadline->start(kRequestTimeMs);
        peers_.push_back(std::move(peer));
    }
}

void MetricsEndpoint::readFrom(Peer *peer)
{
    char buffer[4096];
    const ssize_t got = ::recv(peer->socket.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        finish(peer, {});
        return;
    }
    peer->request.append(buffer, got);
    const HttpRequest request = parseHttpRequest(peer->request);
    switch (request.kind) {
    case HttpRequest::Kind::Incomplete:
        return;
    case HttpRequest::Kind::Refused:
        finish(peer, HttpResponse::error(request.status));
        return;
    case HttpRequest::Kind::Upgrade:
    case HttpRequest::Kind::Resource:
        finish(peer, request.path == "/metrics"
                         ? HttpResponse::plain("text/plain; version=0.0.4; charset=utf-8", metricsText(server_))
                         : HttpResponse::error(404));
        return;
    }
}

// Answers whole or not at all (the text is a few KiB; a peer that takes
// less at once is no monitoring system), then lets the peer go after this
// event: its notifier is the one that called.
void MetricsEndpoint::finish(Peer *peer, const QByteArray &answer)
{
    if (!answer.isEmpty())
        (void)::send(peer->socket.get(), answer.constData(), std::size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(peer->socket.get(), SHUT_WR);
    peer->readable->setEnabled(false);
    peer->deadline->stop();
    const auto found = std::ranges::find_if(peers_, [&](const auto &entry) { return entry.get() == peer; });
    if (found == peers_.end())
        return;
    std::shared_ptr<Peer> gone(std::move(*found));
    peers_.erase(found);
    QTimer::singleShot(0, this, [gone] {});
}
