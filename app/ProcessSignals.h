#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// The signals the hub answers: SIGTERM and SIGINT end it the way closing its
// window does; SIGUSR1 asks for the status line (the connection count and
// the tally of refusals and cuts) on stderr; SIGHUP, only when the hub has
// files to read again (TLS), asks it to, and otherwise keeps its default. They are blocked in every
// thread and read from a signalfd on the event loop, so the answer runs as
// ordinary code, not inside a signal handler. Where no signalfd can be made
// they are unblocked again and caught by a handler that only writes the
// signal's number to a self-pipe read on the event loop; without that they
// would stay blocked and be ignored for ever.
class ProcessSignals final : public QObject {
    Q_OBJECT
public:
    enum class Delivery { SignalFd, Handler };

    // Call before the application object exists, so that threads Qt starts
    // inherit the mask. `reloads`: SIGHUP is answered too.
    static void block(bool reloads = false);

    // Delivery::Handler skips the signalfd (for tests of the fallback). At most
    // one object may use the handler at a time: it owns the signals'
    // dispositions until destroyed, then restores the previous ones.
    explicit ProcessSignals(Delivery preferred = Delivery::SignalFd, QObject *parent = nullptr);
    ~ProcessSignals() override;

    Delivery delivery() const { return delivery_; }

signals:
    void shutdownRequested(); // SIGTERM, SIGINT
    void countRequested();    // SIGUSR1
    void reloadRequested();   // SIGHUP, when answered

private:
    bool useHandler();
    void dispatch(int signalNumber);

    Delivery delivery_ = Delivery::SignalFd;
    int fd_ = -1;
    int pipeWrite_ = -1;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    struct sigaction previousUsr1_ {};
    struct sigaction previousHup_ {};
    QSocketNotifier *notifier_ = nullptr;
};
