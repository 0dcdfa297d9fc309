#include "ProcessSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Set once, by block(), before any thread or notifier exists.
bool answersHangup = false;

sigset_t answeredSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    if (answersHangup)
        sigaddset(&set, SIGHUP);
    return set;
}

// Written before the handler is installed, cleared after it is removed.
volatile std::sig_atomic_t handlerPipe = -1;

extern "C" void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    // Every answered signal's number fits in a byte. A full pipe means the
    // loop has not caught up; dropping this one then is what the kernel does
    // with a standard signal that is already pending.
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(handlerPipe, &byte, 1);
    errno = savedErrno;
}

} // namespace

void ProcessSignals::block(bool reloads)
{
    answersHangup = reloads;
    const sigset_t set = answeredSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ProcessSignals::ProcessSignals(Delivery preferred, QObject *parent) : QObject(parent)
{
    if (preferred == Delivery::SignalFd) {
        const sigset_t set = answeredSet();
        fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    if (fd_ < 0 && !useHandler())
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (delivery_ == Delivery::SignalFd) {
            // Whole records only: a signalfd refuses reads shorter than one.
            signalfd_siginfo record;
            while (::read(fd_, &record, sizeof record) == sizeof record)
                dispatch(static_cast<int>(record.ssi_signo));
        } else {
            char bytes[64];
            ssize_t count;
            while ((count = ::read(fd_, bytes, sizeof bytes)) > 0) {
                for (ssize_t i = 0; i < count; ++i)
                    dispatch(static_cast<unsigned char>(bytes[i]));
            }
        }
    });
}

void ProcessSignals::dispatch(int signalNumber)
{
    if (signalNumber == SIGUSR1)
        emit countRequested();
    else if (signalNumber == SIGHUP)
        emit reloadRequested();
    else
        emit shutdownRequested();
}

// The handler runs in whichever thread the kernel picks; threads Qt started
// before this still block the signals, but a signal sent to the process goes
// to a thread that does not, so unblocking this one is enough.
bool ProcessSignals::useHandler()
{
    delivery_ = Delivery::Handler;
    const sigset_t set = answeredSet();
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        fd_ = ends[0];
        pipeWrite_ = ends[1];
        handlerPipe = pipeWrite_;
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &previousTerm_);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGUSR1, &action, &previousUsr1_);
        if (answersHangup)
            sigaction(SIGHUP, &action, &previousHup_);
    } else {
        // Without a pipe the default actions at least end the process on
        // SIGTERM and SIGINT; SIGUSR1 and SIGHUP stay blocked rather than
        // kill the hub for a question or a reload.
        sigset_t shutdownOnly = set;
        sigdelset(&shutdownOnly, SIGUSR1);
        sigdelset(&shutdownOnly, SIGHUP);
        pthread_sigmask(SIG_UNBLOCK, &shutdownOnly, nullptr);
        return false;
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

ProcessSignals::~ProcessSignals()
{
    delete notifier_;
    if (pipeWrite_ >= 0) {
        sigaction(SIGTERM, &previousTerm_, nullptr);
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGUSR1, &previousUsr1_, nullptr);
        if (answersHangup)
            sigaction(SIGHUP, &previousHup_, nullptr);
        handlerPipe = -1;
        ::close(pipeWrite_);
    }
    if (fd_ >= 0)
        ::close(fd_);
}
