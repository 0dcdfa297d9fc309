#include "Lingerer.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <exception>

struct Lingerer::Lingering final : PollTarget {
    Lingering(EventPoller &poller, SocketDescriptor socket, EventPoller::Clock::time_point deadline)
        : poller(poller), socket(std::move(socket)), deadline(deadline)
    {
    }

    void onEvents(std::uint32_t) override
    {
        // Input is dropped as it comes; the peer's end, a failure or the
        // byte bound ends the wait. Freed by the next sweep, never here: the
        // poller's batch may still name it.
        static thread_local std::array<char, 64 * 1024> sink;
        for (;;) {
            const ssize_t got = ::recv(socket.get(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got <= 0 || (dropped += std::size_t(got)) >= kBytes) {
                close();
                return;
            }
        }
    }

    void close()
    {
        if (!socket.valid())
            return;
        poller.remove(socket.get());
        socket.reset();
    }

    EventPoller &poller;
    SocketDescriptor socket;
    EventPoller::Clock::time_point deadline;
    std::size_t dropped = 0;
};

Lingerer::Lingerer(EventPoller &poller) : poller_(poller) {}

Lingerer::~Lingerer()
{
    closeAll();
}

void Lingerer::linger(SocketDescriptor socket)
{
    if (lingering_.size() >= kMaxSockets || ::shutdown(socket.get(), SHUT_WR) != 0)
        return; // closed at once, as it goes
    auto entry = std::make_unique<Lingering>(poller_, std::move(socket), poller_.now() + kTime);
    try {
        poller_.add(entry->socket.get(), EPOLLIN | EPOLLRDHUP, entry.get());
    } catch (const std::exception &) {
        return;
    }
    lingering_.push_back(std::move(entry));
}

bool Lingerer::sweep(EventPoller::Clock::time_point now)
{
    // Inside a batch (a nested loop) the batch may still name an entry.
    if (poller_.dispatching())
        return true;
    std::erase_if(lingering_, [&](const std::unique_ptr<Lingering> &entry) {
        if (entry->socket.valid() && now >= entry->deadline)
            entry->close();
        return !entry->socket.valid();
    });
    return !lingering_.empty();
}

void Lingerer::closeAll()
{
    for (const std::unique_ptr<Lingering> &entry : lingering_)
        entry->close();
    lingering_.clear();
}
