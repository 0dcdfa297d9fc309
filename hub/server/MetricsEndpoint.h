#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class RequestListener;
class TServerWinSocket;

// GET /metrics over HTTP on its own listener, beside the room and not in
// it: Metrics.h's text, one request a connection, read as strictly as the
// web endpoint's (HttpRequest.h) and within kRequestTime; anything else is
// a short HTTP error. For a monitoring system on a trusted address.
class MetricsEndpoint final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTime{5000};

    // Raises ESocketError when the endpoint cannot be opened.
    // Served through the room's poller, on its thread.
    MetricsEndpoint(TServerWinSocket &server, const QString &address, quint16 port, QObject *parent = nullptr);

    QString address() const;
    quint16 port() const;

private:
    RequestListener *listener_;
};
