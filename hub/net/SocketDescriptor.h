#pragma once

#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// Owns one socket descriptor and closes it when it goes, so that no failure
// between socket()/accept() and the hand-over to its owner leaks it.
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
            fd_ = other.release();
        }
        return *this;
    }
    SocketDescriptor(const SocketDescriptor &) = delete;
    SocketDescriptor &operator=(const SocketDescriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // The close that follows sends a reset instead of a FIN: a zero linger
    // time drops whatever is unsent, and the peer learns at once.
    void resetOnClose() const
    {
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};
