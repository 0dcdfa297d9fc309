#include "HubStatus.h"

#include <QTimer>

#include <cstdio>

QString HubStatus::countText(int connections)
{
    return QStringLiteral("%1 clients connected").arg(connections);
}

HubStatus::HubStatus(std::function<int()> connectionCount, const QByteArray &notifySocket, QObject *parent)
    : QObject(parent), connectionCount_(std::move(connectionCount)), notifier_(notifySocket)
{
}

void HubStatus::ready()
{
    if (!notifier_.enabled())
        return;
    readyWanted_ = true;
    refresh();
    if (!timer_) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &HubStatus::refresh);
        timer_->start(kRefreshMs);
    }
}

void HubStatus::stopping()
{
    if (timer_)
        timer_->stop();
    notifier_.send("STOPPING=1");
}

void HubStatus::printCount() const
{
    std::fprintf(stderr, "trelvana: %s\n", countText(connectionCount_()).toUtf8().constData());
}

void HubStatus::refresh()
{
    const int count = connectionCount_();
    if (count == sentCount_ && readySent_ == readyWanted_)
        return;
    // A READY=1 the manager did not take goes again with the next refresh.
    const QByteArray ready = readyWanted_ && !readySent_ ? "READY=1\n" : "";
    if (notifier_.send(ready + "STATUS=" + countText(count).toUtf8())) {
        sentCount_ = count;
        readySent_ = readyWanted_;
    }
}
