#include "MetricsEndpoint.h"

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "Listener.h"
#include "Metrics.h"
#include "RequestListener.h"
#include "TServerWinSocket.h"

MetricsEndpoint::MetricsEndpoint(TServerWinSocket &server, const QString &address, quint16 port,
                                 QObject *parent)
    : QObject(parent)
{
    RequestListener::Handlers handlers;
    handlers.answer = [&server](const QByteArray &received) -> std::optional<QByteArray> {
        const HttpRequest request = parseHttpRequest(received);
        switch (request.kind) {
        case HttpRequest::Kind::Incomplete:
            return std::nullopt;
        case HttpRequest::Kind::Refused:
            return HttpResponse::error(request.status);
        case HttpRequest::Kind::Upgrade:
        case HttpRequest::Kind::Resource:
            break;
        }
        return request.path == "/metrics"
            ? HttpResponse::plain("text/plain; version=0.0.4; charset=utf-8", metricsText(server))
            : HttpResponse::error(404);
    };
    handlers.overflow = [](qsizetype) { return HttpResponse::error(503); };
    listener_ = new RequestListener(server.poller(), openListener(address, port), kRequestTime, std::move(handlers),
                                    this);
}

QString MetricsEndpoint::address() const
{
    return addressText(boundAddress(listener_->fd()));
}

// Asked of the kernel, so a port given as 0 comes back as the one it chose.
quint16 MetricsEndpoint::port() const
{
    return portOf(boundAddress(listener_->fd()));
}
