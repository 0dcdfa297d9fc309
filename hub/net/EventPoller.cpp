#include "EventPoller.h"

#include "ESocketError.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace {
// Events taken per wake-up. The notifier fires again while more are ready,
// so a larger burst is spread over several loop iterations and timers and
// window events get their turn in between.
constexpr int kEventsPerDispatch = 256;
} // namespace

EventPoller::EventPoller(QObject *parent)
    : QObject(parent), epollFd_(epoll_create1(EPOLL_CLOEXEC))
{
    if (epollFd_ < 0)
        throw ESocketError::fromErrno(errno, "epoll_create1");
    notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &EventPoller::dispatch);
}

EventPoller::~EventPoller()
{
    delete notifier_;
    ::close(epollFd_);
}

bool EventPoller::idleComesNext() const
{
    return depth_ == 1 && QThread::currentThread()->loopLevel() == batchLoopLevel_;
}

void EventPoller::add(int fd, std::uint32_t events, PollTarget *target)
{
    epoll_event event{events, {target}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0)
        throw ESocketError::fromErrno(errno, "epoll_ctl");
}

bool EventPoller::modify(int fd, std::uint32_t events, PollTarget *target) noexcept
{
    epoll_event event{events, {target}};
    return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventPoller::remove(int fd) noexcept
{
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

// Not the vptr check of UndefinedBehaviorSanitizer: it checks the target's
// type by writing through a pipe it opens there and then, and at the
// open-files limit, where the hub must go on dispatching, it cannot and
// reports every target as of no type (the target itself is always live,
// see whenIdle below).
__attribute__((no_sanitize("vptr"))) void EventPoller::dispatch()
{
    epoll_event events[kEventsPerDispatch];
    const int ready = epoll_wait(epollFd_, events, kEventsPerDispatch, 0);
    batchTime_ = Clock::now();
    const Clock::time_point started = batchTime_;
    // Targets are released only when no batch is running (whenIdle), so a
    // pointer fetched in this batch stays valid even if an earlier event, or
    // a nested batch, closed its connection.
    struct Depth {
        int &depth;
        explicit Depth(int &d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    };
    if (depth_ == 0)
        batchLoopLevel_ = QThread::currentThread()->loopLevel();
    {
        const Depth inBatch(depth_);
        for (int i = 0; i < ready; ++i)
            static_cast<PollTarget *>(events[i].data.ptr)->onEvents(events[i].events);
    }
    if (depth_ == 0)
        busy_ += Clock::now() - started; // nested batches are inside this one
    if (depth_ == 0 && whenIdle)
        whenIdle();
}
