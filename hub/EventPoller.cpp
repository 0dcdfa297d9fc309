#include "EventPoller.h"

#include "ESocketError.h"

#include <QSocketNotifier>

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

void EventPoller::add(int fd, std::uint32_t events, PollTarget *target)
{
    epoll_event event{events, {target}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0)
        throw ESocketError::fromErrno(errno, "epoll_ctl");
}

void EventPoller::modify(int fd, std::uint32_t events, PollTarget *target)
{
    epoll_event event{events, {target}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) != 0)
        throw ESocketError::fromErrno(errno, "epoll_ctl");
}

void EventPoller::remove(int fd)
{
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventPoller::dispatch()
{
    epoll_event events[kEventsPerDispatch];
    const int ready = epoll_wait(epollFd_, events, kEventsPerDispatch, 0);
    // A target stays alive until a posted release, never inside this loop, so
    // a pointer fetched in this batch is valid even if an earlier event in the
    // same batch closed its connection.
    for (int i = 0; i < ready; ++i)
        static_cast<PollTarget *>(events[i].data.ptr)->onEvents(events[i].events);
}
