#include "Readers.h"

#include "Clock.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr size_t kReadBytes = 256 * 1024;
// A slow reader reads as a client busy with what it read does: now and then,
// taking a lot at once, rather than a trickle. It reads once it may take
// kBurst bytes, and saves up no more than a read's worth while it waits for
// data, so it is paced on average.
constexpr uint64_t kBurst = 64 * 1024;
constexpr uint64_t kMaxCredit = kReadBytes;
constexpr int64_t kSlowTick = 5 * kMs;

bool closedByPeer(ssize_t got)
{
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

Readers::Readers(std::vector<int> fds, int threads, uint64_t rate)
    : fds_(std::move(fds)), rate_(rate), received_(fds_.size())
{
    const size_t count = size_t(std::max(1, threads));
    for (size_t t = 0; t < count; ++t) {
        const size_t first = fds_.size() * t / count, end = fds_.size() * (t + 1) / count;
        if (first < end)
            threads_.emplace_back(&Readers::readShare, this, first, end);
    }
}

Readers::~Readers()
{
    stop_ = true;
    for (std::thread &thread : threads_)
        thread.join();
    for (int fd : fds_)
        close(fd);
}

uint32_t Readers::reachedAtLeast(uint64_t bytes) const
{
    return uint32_t(std::count_if(received_.begin(), received_.end(),
                                  [bytes](const std::atomic<uint64_t> &got) { return got >= bytes; }));
}

// Fast readers wait on epoll for data; slow ones visit their share every
// tick, earning `rate` bytes a second of credit and spending it in bursts.
void Readers::readShare(size_t first, size_t end)
{
    std::vector<char> buffer(kReadBytes);
    std::vector<bool> open(end - first, true);
    std::vector<uint64_t> credit(end - first, 0);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = first; rate_ == 0 && i < end; ++i) {
        epoll_event event{EPOLLIN, {}};
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds_[i], &event);
    }
    auto take = [&](size_t i, size_t most) -> uint64_t {
        const ssize_t got = recv(fds_[i], buffer.data(), most, MSG_DONTWAIT);
        if (got > 0) {
            received_[i] += uint64_t(got);
            if (measuring_)
                measuredBytes_ += uint64_t(got);
            return uint64_t(got);
        }
        if (closedByPeer(got) && open[i - first]) {
            open[i - first] = false;
            epoll_ctl(epoll, EPOLL_CTL_DEL, fds_[i], nullptr);
            ++cut_;
        }
        return 0;
    };
    std::vector<epoll_event> events(256);
    int64_t lastTick = nowNs();
    while (!stop_) {
        if (rate_ == 0) {
            const int ready = epoll_wait(epoll, events.data(), int(events.size()), 50);
            for (int e = 0; e < ready; ++e)
                take(size_t(events[size_t(e)].data.u64), kReadBytes);
            continue;
        }
        const int64_t tickStart = nowNs();
        const uint64_t earned = rate_ * uint64_t(tickStart - lastTick) / 1000000000;
        lastTick = tickStart;
        for (size_t i = first; i < end; ++i) {
            uint64_t &mine = credit[i - first];
            mine = std::min(kMaxCredit, mine + earned);
            if (open[i - first] && mine >= kBurst)
                mine -= take(i, size_t(mine));
        }
        const int64_t rest = kSlowTick - (nowNs() - tickStart);
        if (rest > 0) {
            const timespec pause{0, long(rest)};
            nanosleep(&pause, nullptr);
        }
    }
    close(epoll);
}
