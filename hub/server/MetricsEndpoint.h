#pragma once

#include "SocketDescriptor.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class TServerWinSocket;

// GET /metrics over HTTP on its own listener, beside the room and not in
// it: Metrics.h's text, one request a connection, read as strictly as the
// web endpoint's (HttpRequest.h) and within kRequestTimeMs; anything else is
// a short HTTP error. For a monitoring system on a trusted address.
class MetricsEndpoint final : public QObject {
    Q_OBJECT
public:
    static constexpr int kRequestTimeMs = 5000;

    // Raises ESocketError when the endpoint cannot be opened.
    MetricsEndpoint(const TServerWinSocket &server, const QString &address, quint16 port, QObject *parent = nullptr);
    ~MetricsEndpoint() override;

    QString address() const;
    quint16 port() const;

private:
    struct Peer;
    void acceptPending();
    void readFrom(Peer *peer);
    void finish(Peer *peer, const QByteArray &answer);

    const TServerWinSocket &server_;
    SocketDescriptor listener_;
    std::vector<std::unique_ptr<Peer>> peers_;
};
