#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Where a room spread over hubs keeps its order: the NATS servers, the
// room's name and how the hub proves itself to them.
struct ClusterSettings {
    // NATS URLs as given (nats:// or tls://); they may carry a user and
    // password or a token, so they are never shown as they stand.
    std::vector<QByteArray> servers;
    // Names the stream and its subjects: letters, digits, '-' and '_'.
    QByteArray room = "trelvana";
    // Servers of a NATS cluster that hold the room's stream, when this hub
    // is the one that makes it; a stream made before is used as it is.
    int replicas = 1;
    QString credentialsFile; // a NATS .creds file; empty: none
    QString caFile;          // PEM CA for the servers' certificates; empty: the system's
};

// JetStream's own bound on a stream's replicas.
inline constexpr int kMaxReplicas = 5;

// A URL as it may be shown: without its user information.
QByteArray shownNatsUrl(const QByteArray &url);
