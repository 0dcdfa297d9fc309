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
    QString credentialsFile; // a NATS .creds file; empty: none
    QString caFile;          // PEM CA for the servers' certificates; empty: the system's
};

// A URL as it may be shown: without its user information.
QByteArray shownNatsUrl(const QByteArray &url);
