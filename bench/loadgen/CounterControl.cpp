/*
 * Opens perf's two FIFOs once, then writes each command to the first and waits, for a bounded
 * time, for the answer on the second before the caller goes on.
 */
#include "CounterControl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kAckTimeoutMs = 1000;

}  // namespace

CounterControl::CounterControl(const std::string &fifos)
{
    const size_t comma = fifos.find(',');
    if (comma == std::string::npos)
        return;
    // Read-write, so that opening never waits for the other end.
    control_ = open(fifos.substr(0, comma).c_str(), O_RDWR | O_CLOEXEC);
    ack_ = open(fifos.substr(comma + 1).c_str(), O_RDWR | O_CLOEXEC);
}

CounterControl::~CounterControl()
{
    if (control_ >= 0)
        close(control_);
    if (ack_ >= 0)
        close(ack_);
}

void CounterControl::command(const char *text)
{
    // Without both FIFOs a command does nothing.
    if (control_ < 0 || ack_ < 0)
        return;
    if (write(control_, text, std::strlen(text)) < 0)
        return;
    pollfd answer{ack_, POLLIN, 0};
    // The answer is read out so that it cannot pass for the next command's.
    if (poll(&answer, 1, kAckTimeoutMs) == 1) {
        char ack[16];
        const ssize_t got = read(ack_, ack, sizeof ack);
        (void)got;
    }
}
