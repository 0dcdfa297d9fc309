// The control socket's request, read from arbitrary bytes: what any local
// process of the hub's user may send.
//
// Checked: a request is incomplete only while it has no newline and room
// for one, and every shorter cut of it is incomplete too; bytes after the
// newline change nothing; a refusal says why; a request taken is a short
// line of printable ASCII, and the addresses it names lie in the range it
// was read as.

#include "ControlRequest.h"
#include "FuzzCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

bool sameRequest(const ControlRequest &a, const ControlRequest &b)
{
    return a.kind == b.kind && a.error == b.error && a.argument == b.argument && a.id == b.id
        && a.range.has_value() == b.range.has_value();
}

// The address a spec begins with, as a peer that has it is seen.
std::optional<PeerAddress> addressOf(const QByteArray &spec)
{
    const qsizetype slash = spec.indexOf('/');
    const QByteArray text = slash < 0 ? spec : spec.first(slash);
    sockaddr_storage address{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
    if (inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1)
        v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1)
        v6.sin6_family = AF_INET6;
    else
        return std::nullopt;
    return PeerAddress::fromSocketAddress(address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView received(reinterpret_cast<const char *>(data), qsizetype(size));
    const ControlRequest request = parseControlRequest(received);
    const qsizetype end = received.indexOf('\n');
    using Kind = ControlRequest::Kind;

    check((request.kind == Kind::Incomplete) == (end < 0 && received.size() <= ControlRequest::kMaxBytes),
          "a request is incomplete only while it has no newline and room for one");
    check((request.kind == Kind::Invalid) == !request.error.isEmpty(), "a refusal, and only a refusal, says why");
    if (request.kind != Kind::Incomplete && request.kind != Kind::Invalid) {
        const QByteArrayView line = received.first(end);
        check(end <= ControlRequest::kMaxBytes && std::ranges::all_of(line, [](char c) { return c >= 0x20 && c <= 0x7e; }),
              "a request taken is a short line of printable ASCII");
        check(line.endsWith(request.argument), "the argument is the line's last word");
    }
    switch (request.kind) {
    case Kind::Kick:
        check(request.id.has_value() != request.range.has_value(), "a kick names an id or addresses");
        [[fallthrough]];
    case Kind::Deny:
    case Kind::Allow:
        if (request.range) {
            const std::optional<PeerAddress> named = addressOf(request.argument);
            // An IPv6 range shorter than the IPv4-mapped prefix is no IPv4
            // range, and an IPv4 peer is in no IPv6 range.
            const qsizetype slash = request.argument.indexOf('/');
            const bool widerThanMapped = slash >= 0 && request.argument.sliced(slash + 1).toInt() < 96;
            check(named && (request.range->contains(*named) || (named->isIPv4() && request.argument.contains(':') && widerThanMapped)),
                  "a range holds the address it was written with");
        }
        break;
    default:
        check(!request.range && !request.id, "only kick, deny and allow name clients");
        break;
    }

    if (end >= 0) {
        const QByteArray followed = received.toByteArray() + "status\nkick 1\n";
        check(sameRequest(parseControlRequest(followed), request), "bytes after the newline change nothing");
        // A read may end anywhere before the newline.
        const qsizetype cut = std::min(end, ControlRequest::kMaxBytes);
        for (const qsizetype at : {cut, cut / 2, qsizetype(size % std::size_t(cut + 1))})
            check(parseControlRequest(received.first(at)).kind == Kind::Incomplete, "a cut before the newline is incomplete");
    }
    return 0;
}
