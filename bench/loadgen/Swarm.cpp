#include "Swarm.h"

#include "Clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace {

constexpr int64_t kTick = kMs;

}  // namespace

Swarm::Swarm(std::vector<int> fds, double perSecond) : fds_(std::move(fds)), perSecond_(perSecond) {}

Swarm::~Swarm()
{
    stop_ = true;
    if (asker_.joinable())
        asker_.join();
    for (int fd : fds_)
        close(fd);
}

void Swarm::startAsking() { asker_ = std::thread(&Swarm::ask, this); }

// Client i asks first at i/n of an interval, so that the swarm's requests are
// spread evenly over time rather than arriving in one burst each interval. A
// request that its socket cannot take now is sent at the next tick: the
// client's schedule slips, as a real client's would, and nothing piles up.
void Swarm::ask()
{
    const int64_t interval = int64_t(1e9 / perSecond_);
    const int64_t start = nowNs();
    std::vector<int64_t> due(fds_.size());
    for (size_t i = 0; i < due.size(); ++i)
        due[i] = start + interval * int64_t(i) / int64_t(std::max<size_t>(1, due.size()));
    while (!stop_) {
        const int64_t now = nowNs();
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (due[i] > now)
                continue;
            if (send(fds_[i], "%", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
                continue;
            due[i] = std::max(due[i] + interval, now);
            if (measuring_)
                ++asked_;
        }
        const timespec pause{0, long(kTick)};
        nanosleep(&pause, nullptr);
    }
}
