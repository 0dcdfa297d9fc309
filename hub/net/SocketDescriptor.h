#pragma once

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

// Owns one socket descriptor and closes it when it goes, so that no failure
// between socket()/accept() and the hand-over to its owner leaks it. Only
// its owner changes it; another thread may read it (a connection served on
// an I/O thread, listed by the room's), so it is a relaxed atomic, which
// costs a plain load.
class SocketDescriptor {
public:
    SocketDescriptor() = default;
    explicit SocketDescriptor(int fd) : fd_(fd) {}
    ~SocketDescriptor() { reset(); }
    SocketDescriptor(SocketDescriptor &&other) noexcept : fd_(other.release()) {}
    SocketDescriptor &operator=(SocketDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_.store(other.release(), std::memory_order_relaxed);
        }
        return *this;
    }
    SocketDescriptor(const SocketDescriptor &) = delete;
    SocketDescriptor &operator=(const SocketDescriptor &) = delete;

    int get() const { return fd_.load(std::memory_order_relaxed); }
    bool valid() const { return get() >= 0; }
    explicit operator bool() const { return valid(); }

    // The close that follows sends a reset instead of a FIN: a zero linger
    // time drops whatever is unsent, and the peer learns at once.
    void resetOnClose() const
    {
        const linger now{1, 0};
        ::setsockopt(get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

    int release() { return fd_.exchange(-1, std::memory_order_relaxed); }
    void reset()
    {
        if (const int fd = release(); fd >= 0)
            ::close(fd);
    }

private:
    std::atomic<int> fd_ = -1;
};
