#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT end the hub the way closing its window does. They are
// blocked in every thread and read from a signalfd on the event loop, so the
// shut-down runs as ordinary code, not inside a signal handler.
class ShutdownSignals final : public QObject {
    Q_OBJECT
public:
    // Call before the application object exists, so that threads Qt starts
    // inherit the mask.
    static void block();

    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;

signals:
    void shutdownRequested();

private:
    int fd_;
    QSocketNotifier *notifier_ = nullptr;
};
