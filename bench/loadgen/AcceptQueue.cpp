/*
 * Asks the kernel over a netlink socket how full one TCP listener's accept queue is. read() sends
 * a dump request for listening sockets and walks the replies until the kernel marks the end. An
 * error goes through fail(), which closes the socket, so later calls return false at once.
 */
#include "AcceptQueue.h"

#include "SockDiagQuery.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

AcceptQueue::AcceptQueue(const std::string &host, int port) : port_(uint16_t(port))
{
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    inet_pton(AF_INET, host.c_str(), &address_);
}

AcceptQueue::~AcceptQueue()
{
    if (fd_ >= 0)
        close(fd_);
}

bool AcceptQueue::read(uint32_t &queued, uint32_t &limit)
{
    if (fd_ < 0)
        return false;
    SockDiagQuery query = tcpSockDiagQuery(1u << 10, NLM_F_DUMP);  // TCP_LISTEN
    // A fresh number per request lets the loop below skip replies left over from an earlier dump.
    query.header.nlmsg_seq = ++sequence_;
    query.request.id.idiag_sport = htons(port_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return fail();
    bool found = false;
    for (int rounds = 0; rounds < 64; ++rounds) {
        ssize_t n = recv(fd_, reply_, sizeof reply_, 0);
        if (n <= 0)
            return fail();
        for (auto *h = reinterpret_cast<nlmsghdr *>(reply_); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != sequence_)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR)
                return fail();
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                continue;
            const auto *listener = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (ntohs(listener->id.idiag_sport) != port_)
                continue;
            if (listener->id.idiag_src[0] != address_.s_addr && listener->id.idiag_src[0] != 0)
                continue;
            // For a listening socket these fields hold the current accept queue length and its
            // limit, not byte counts.
            queued = listener->idiag_rqueue;
            limit = listener->idiag_wqueue;
            found = true;
        }
    }
    return fail();
}

bool AcceptQueue::fail()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    return false;
}
