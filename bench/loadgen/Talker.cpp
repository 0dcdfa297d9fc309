/*
 * Sends numbered, tagged lines over one socket and finds each tag again in the received stream,
 * which marks its echo. receive() appends to seen_, which fill() and matchEchoes() search and cut
 * back. talk() and awaitEchoes() share sentAt_ and echoed_, so lines still unanswered when talk()
 * ends can be timed afterwards.
 */
#include "Talker.h"

#include "Clock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr size_t kTagBytes = 9;  // kind, 7 digits, ';'

std::string tag(char kind, uint32_t number)
{
    char text[kTagBytes + 1];
    std::snprintf(text, sizeof text, "%c%07u;", kind, number);
    return text;
}

}  // namespace

Talker::Talker(int fd, int64_t intervalNs) : fd_(fd), interval_(intervalNs) {}

Talker::~Talker() { close(fd_); }

void Talker::send(char kind, uint32_t number)
{
    std::string line = tag(kind, number);
    // For 'P' and 12 the line is P0000012; and 53 zeros, and the padding cannot form a tag.
    line.resize(Talker::kLineBytes, '0');
    ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

size_t Talker::receive(int64_t waitNs)
{
    pollfd readable{fd_, POLLIN, 0};
    // The wait is negative when a line is already due, and ppoll refuses a negative timeout with
    // EINVAL.
    waitNs = std::max<int64_t>(0, waitNs);
    const timespec wait{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
    if (ppoll(&readable, 1, &wait, nullptr) <= 0)
        return 0;
    const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        cut_ = true;
    if (got <= 0)
        return 0;
    seen_.append(buffer_.data(), size_t(got));
    return size_t(got);
}

bool Talker::fill(int lines, int64_t timeoutNs)
{
    for (int i = 0; i < lines; ++i) {
        send('F', uint32_t(i));
        const std::string awaited = tag('F', uint32_t(i));
        const int64_t deadline = nowNs() + timeoutNs;
        while (seen_.find(awaited) == std::string::npos) {
            if (cut_ || nowNs() > deadline)
                return false;
            receive(50 * kMs);
            if (seen_.size() > 4096)
                seen_.erase(0, seen_.size() - kTagBytes);
        }
        seen_.clear();
    }
    return true;
}

void Talker::matchEchoes()
{
    // Echoes found in one call share this arrival time. They are matched in sending order, so a
    // tag not yet seen holds back the later ones.
    const int64_t arrived = nowNs();
    while (echoed_ < sentAt_.size()) {
        const size_t at = seen_.find(tag('P', uint32_t(echoed_)));
        if (at == std::string::npos)
            break;
        latencies_.push_back(arrived - sentAt_[echoed_]);
        seen_.erase(0, at + kTagBytes);
        ++echoed_;
    }
    // The last 9 bytes stay because a tag may be split between two reads.
    if (seen_.size() > 4096)
        seen_.erase(0, seen_.size() - kTagBytes);
}

void Talker::talk(int64_t durationNs, const std::atomic<bool> *stop)
{
    const int64_t end = nowNs() + durationNs;
    int64_t next = nowNs();
    seen_.clear();
    for (int64_t now = nowNs(); now < end && !cut_ && !(stop && stop->load()); now = nowNs()) {
        if (now >= next) {
            sentAt_.push_back(now);
            send('P', uint32_t(sentAt_.size() - 1));
            // Counts from the schedule, not from now: at 10 ms, a line due at 20 but sent at 27
            // leaves the next due at 30.
            next += interval_;
        }
        talkBytes_ += receive(std::min(next, end) - nowNs());
        matchEchoes();
    }
}

void Talker::awaitEchoes(int64_t timeoutNs)
{
    const int64_t end = nowNs() + timeoutNs;
    while (echoed_ < sentAt_.size() && !cut_ && nowNs() < end) {
        receive(50 * kMs);
        matchEchoes();
    }
}
