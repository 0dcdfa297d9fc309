#pragma once

#include "ServiceNotifier.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// What a running hub says about itself to the operator: its status line (the
// connection count the window's "info" shows, and the tally of refusals and
// cuts, StatusLine.h) as one stderr line on request, and, under a notify
// service, readiness, STATUS= with that line, and the start of shut-down.
// Without NOTIFY_SOCKET only the stderr line remains.
class HubStatus final : public QObject {
    Q_OBJECT
public:
    // The status line is taken at most this often and sent only when it
    // changed, so a storm of connections (or of refusals) costs the manager
    // one datagram a second at most.
    static constexpr int kRefreshMs = 1000;

    HubStatus(std::function<QString()> statusLine, const QByteArray &notifySocket, QObject *parent = nullptr);

    // Call once the endpoint accepts connections: READY=1 with the first
    // status line, then the periodic refresh.
    void ready();
    // STOPPING=1, before connections are closed.
    void stopping();
    // "trelvana: " and the status line on stderr.
    void printStatus() const;
    // Sends the status line if it differs from the one last sent (and
    // READY=1 with it while the manager has not yet taken one).
    void refresh();

private:
    std::function<QString()> statusLine_;
    ServiceNotifier notifier_;
    QTimer *timer_ = nullptr;
    QString sentLine_;
    bool readyWanted_ = false;
    bool readySent_ = false;
};
