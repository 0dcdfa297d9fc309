#pragma once

// The accept queue of the hub's listening socket, read with sock_diag (what
// `ss -lt` shows as Recv-Q / Send-Q). Connects are paced on it: the kernel
// completes a loopback handshake without the hub, so a client cannot see by
// itself whether the hub keeps up; once the queue is full, further SYNs are
// dropped and each costs a 1 s retransmission.

#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

class AcceptQueue {
public:
    AcceptQueue(const std::string &host, int port);
    ~AcceptQueue();
    AcceptQueue(const AcceptQueue &) = delete;
    AcceptQueue &operator=(const AcceptQueue &) = delete;

    // Sets queued/limit for the listener on our port; false if unknown.
    bool read(uint32_t &queued, uint32_t &limit);

private:
    bool fail();  // stop asking a kernel that will not answer

    int fd_ = -1;
    uint16_t port_;
    uint32_t sequence_ = 0;
    in_addr address_{};
    alignas(nlmsghdr) char reply_[16384] = {};
};
