#include "Spammer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kHistoryMarker = "00000000000000@";

}  // namespace

Spammer::Spammer(int fd) : fd_(fd), reader_(&Spammer::read, this) {}

Spammer::~Spammer()
{
    stop_ = true;
    if (asker_.joinable())
        asker_.join();
    reader_.join();
    close(fd_);
}

void Spammer::startAsking() { asker_ = std::thread(&Spammer::ask, this); }

void Spammer::ask()
{
    while (!stop_ && !cut_) {
        pollfd writable{fd_, POLLOUT, 0};
        if (poll(&writable, 1, 50) <= 0)
            continue;
        if (send(fd_, "%", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 && measuring_)
            ++asked_;
    }
}

// A marker may straddle two reads: the last bytes of one read are kept in
// front of the next, fewer than the marker's length, so no marker is
// counted twice.
void Spammer::read()
{
    const size_t keep = kHistoryMarker.size() - 1;
    std::vector<char> buffer(keep + 256 * 1024);
    size_t carried = 0;
    while (!stop_) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0)
            continue;
        const ssize_t got = recv(fd_, buffer.data() + carried, buffer.size() - carried, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            cut_ = true;
            return;
        }
        if (got < 0)
            continue;
        const std::string_view seen(buffer.data(), carried + size_t(got));
        uint64_t found = 0;
        for (size_t at = seen.find(kHistoryMarker); at != std::string_view::npos;
             at = seen.find(kHistoryMarker, at + kHistoryMarker.size()))
            ++found;
        if (measuring_) {
            replies_ += found;
            bytes_ += uint64_t(got);
        }
        carried = std::min(keep, seen.size());
        std::memmove(buffer.data(), buffer.data() + seen.size() - carried, carried);
    }
}
