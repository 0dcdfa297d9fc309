#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// SIGTERM and SIGINT end the hub the way closing its window does. They are
// blocked in every thread and read from a signalfd on the event loop, so the
// shut-down runs as ordinary code, not inside a signal handler. Where no
// signalfd can be made they are unblocked again and caught by a handler that
// only writes a byte to a self-pipe read on the event loop; without that they
// would stay blocked and be ignored for ever.
class ShutdownSignals final : public QObject {
    Q_OBJECT
public:
    enum class Delivery { SignalFd, Handler };

    // Call before the application object exists, so that threads Qt starts
    // inherit the mask.
    static void block();

    // Delivery::Handler skips the signalfd (for tests of the fallback). At most
    // one object may use the handler at a time: it owns the signals'
    // dispositions until destroyed, then restores the previous ones.
    explicit ShutdownSignals(Delivery preferred = Delivery::SignalFd, QObject *parent = nullptr);
    ~ShutdownSignals() override;

    Delivery delivery() const { return delivery_; }

signals:
    void shutdownRequested();

private:
    bool useHandler();

    Delivery delivery_ = Delivery::SignalFd;
    int fd_ = -1;
    int pipeWrite_ = -1;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    QSocketNotifier *notifier_ = nullptr;
};
