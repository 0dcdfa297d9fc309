/*
 * Keeps a service manager informed: ready() announces the hub and starts a timer, refresh() then
 * sends the status line when it has changed, and stopping() ends this.
 */
#include "HubStatus.h"

#include <QTimer>

#include <cstdio>

HubStatus::HubStatus(std::function<QString()> statusLine, const QByteArray &notifySocket, QObject *parent)
    : QObject(parent), statusLine_(std::move(statusLine)), notifier_(notifySocket)
{
}

void HubStatus::ready()
{
    if (!notifier_.enabled())
        return;
    readyWanted_ = true;
    refresh();
    // A second call to ready() keeps the timer already running.
    if (!timer_) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &HubStatus::refresh);
        timer_->start(kRefreshMs);
    }
}

void HubStatus::stopping()
{
    // Stopped first, so no timed status follows the farewell.
    if (timer_)
        timer_->stop();
    notifier_.send("STOPPING=1");
}

void HubStatus::printStatus() const
{
    std::fprintf(stderr, "trelvana: %s\n", statusLine_().toUtf8().constData());
}

void HubStatus::refresh()
{
    const QString line = statusLine_();
    // Both fields change only after a successful send, so a failed one is repeated at the next
    // tick.
    if (line == sentLine_ && readySent_ == readyWanted_)
        return;
    // A READY=1 the manager did not take goes again with the next refresh.
    const QByteArray ready = readyWanted_ && !readySent_ ? "READY=1\n" : "";
    if (notifier_.send(ready + "STATUS=" + line.toUtf8())) {
        sentLine_ = line;
        readySent_ = readyWanted_;
    }
}
