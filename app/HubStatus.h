#pragma once

#include "ServiceNotifier.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// What a running hub says about itself to the operator: the connection count
// (the figure the window's "info" shows) as one stderr line on request, and,
// under a notify service, readiness, a status line with that count, and the
// start of shut-down. Without NOTIFY_SOCKET only the stderr line remains.
class HubStatus final : public QObject {
    Q_OBJECT
public:
    // The status line is compared with the count at most this often and sent
    // only when it changed, so a storm of connections costs the manager one
    // datagram a second at most.
    static constexpr int kRefreshMs = 1000;

    // "N clients connected", the count's one wording for stderr and STATUS=.
    static QString countText(int connections);

    HubStatus(std::function<int()> connectionCount, const QByteArray &notifySocket, QObject *parent = nullptr);

    // Call once the endpoint accepts connections: READY=1 with the first
    // status line, then the periodic refresh.
    void ready();
    // STOPPING=1, before connections are closed.
    void stopping();
    // "trelvana: N clients connected" on stderr.
    void printCount() const;
    // Sends the status line if the count differs from the one last sent (and
    // READY=1 with it while the manager has not yet taken one).
    void refresh();

private:
    std::function<int()> connectionCount_;
    ServiceNotifier notifier_;
    QTimer *timer_ = nullptr;
    int sentCount_ = -1;
    bool readyWanted_ = false;
    bool readySent_ = false;
};
