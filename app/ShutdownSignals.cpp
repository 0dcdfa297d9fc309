#include "ShutdownSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t shutdownSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Written before the handler is installed, cleared after it is removed.
volatile std::sig_atomic_t handlerPipe = -1;

extern "C" void onShutdownSignal(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(handlerPipe, &byte, 1);
    errno = savedErrno;
}

} // namespace

void ShutdownSignals::block()
{
    const sigset_t set = shutdownSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals::ShutdownSignals(Delivery preferred, QObject *parent) : QObject(parent)
{
    if (preferred == Delivery::SignalFd) {
        const sigset_t set = shutdownSet();
        fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    if (fd_ < 0 && !useHandler())
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        // Drain whole records: a signalfd refuses reads shorter than one.
        signalfd_siginfo buffer;
        while (::read(fd_, &buffer, sizeof buffer) > 0) {
        }
        emit shutdownRequested();
    });
}

// The handler runs in whichever thread the kernel picks; threads Qt started
// before this still block the signals, but a signal sent to the process goes
// to a thread that does not, so unblocking this one is enough.
bool ShutdownSignals::useHandler()
{
    delivery_ = Delivery::Handler;
    const sigset_t set = shutdownSet();
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        fd_ = ends[0];
        pipeWrite_ = ends[1];
        handlerPipe = pipeWrite_;
        struct sigaction action {};
        action.sa_handler = onShutdownSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &previousTerm_);
        sigaction(SIGINT, &action, &previousInt_);
    }
    // Without a pipe the default action at least ends the process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fd_ >= 0;
}

ShutdownSignals::~ShutdownSignals()
{
    delete notifier_;
    if (pipeWrite_ >= 0) {
        sigaction(SIGTERM, &previousTerm_, nullptr);
        sigaction(SIGINT, &previousInt_, nullptr);
        handlerPipe = -1;
        ::close(pipeWrite_);
    }
    if (fd_ >= 0)
        ::close(fd_);
}
