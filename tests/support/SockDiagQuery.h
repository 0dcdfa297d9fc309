#pragma once

// A sock_diag request for the kernel's IPv4 TCP sockets, sent on a
// NETLINK_SOCK_DIAG socket: what `ss` asks. Plain C++ with no Qt, so that
// the load generator in bench/ asks the kernel the same way the tests do.
// The caller narrows the request further (ports, addresses, a sequence
// number) before sending it; the kernel answers with one inet_diag_msg per
// matching socket, or an error message (ENOENT when an exact lookup finds
// nothing).

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstdint>

struct SockDiagQuery {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// `states` holds one bit per TCP state (1 << TCP_LISTEN, ...); `flags` adds
// to NLM_F_REQUEST, NLM_F_DUMP for every matching socket rather than the
// one socket whose addresses the request names.
inline SockDiagQuery tcpSockDiagQuery(std::uint32_t states, std::uint16_t flags = 0)
{
    SockDiagQuery query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = std::uint16_t(NLM_F_REQUEST | flags);
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = states;
    return query;
}
