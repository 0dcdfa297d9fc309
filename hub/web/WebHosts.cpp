/*
 * Reduces a Host field to a lower-case name and, for an IP literal, 16 address bytes, then decides
 * whether the hub answers to it. The constructor puts the configured names and origins through the
 * same parseHostField(), so both sides are compared in one form. accepts() looks at names and
 * stored addresses first and leaves the system calls of isMachineAddress() for last.
 */
#include "WebHosts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Address = HostField::Address;

Address mapped(const in_addr &ipv4)
{
    Address address{};
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &ipv4, 4);
    return address;
}

Address fromIpv6(const in6_addr &ipv6)
{
    Address address{};
    std::memcpy(address.data(), &ipv6, 16);
    return address;
}

// Gives nothing for null or another family, since getifaddrs() also lists interfaces without an
// address and link-layer entries.
std::optional<Address> fromSocketAddress(const sockaddr *socketAddress)
{
    if (socketAddress == nullptr)
        return std::nullopt;
    if (socketAddress->sa_family == AF_INET)
        return mapped(reinterpret_cast<const sockaddr_in *>(socketAddress)->sin_addr);
    if (socketAddress->sa_family == AF_INET6)
        return fromIpv6(reinterpret_cast<const sockaddr_in6 *>(socketAddress)->sin6_addr);
    return std::nullopt;
}

bool isLoopback(const Address &address)
{
    static constexpr Address kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr Address kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return address == kIpv6Loopback
        || (std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, address.begin()) && address[12] == 127);
}

// The address the connection came to, and then every interface's: one
// system call in the usual case, a look at the interfaces (which change
// as networks come and go) only for another of the machine's addresses.
bool isMachineAddress(const Address &address, int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0
        && fromSocketAddress(reinterpret_cast<const sockaddr *>(&local)) == address)
        return true;
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    // An empty optional never equals an address, so entries that hold no IP address are passed
    // over.
    for (const ifaddrs *entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next)
        found = fromSocketAddress(entry->ifa_addr) == address;
    freeifaddrs(interfaces);
    return found;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

bool isPort(QByteArrayView port)
{
    // The length is checked first, which keeps toInt() from overflowing; 99999 still needs the
    // upper bound. An empty port passes, as in "localhost:".
    return port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })
        && (port.isEmpty() || port.toInt() <= 65535);
}

} // namespace

std::optional<HostField> parseHostField(QByteArrayView field)
{
    HostField host;
    QByteArrayView port;
    if (field.startsWith('[')) {
        const qsizetype close = field.indexOf(']');
        if (close < 0)
            return std::nullopt;
        const QByteArrayView rest = field.sliced(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            return std::nullopt;
        port = rest.isEmpty() ? rest : rest.sliced(1);
        in6_addr ipv6{};
        // In "[::1]:80" the bracket closes at index 4, so three characters, "::1", are the name
        // and "80" is the port.
        host.name = field.sliced(1, close - 1).toByteArray().toLower();
        if (inet_pton(AF_INET6, host.name.constData(), &ipv6) != 1)
            return std::nullopt;
        host.address = fromIpv6(ipv6);
        return isPort(port) ? std::optional(host) : std::nullopt;
    }
    // An IPv6 address without brackets fails below: "::1" leaves an empty name, and "fe80::1"
    // leaves ":1" as its port.
    const qsizetype colon = field.indexOf(':');
    QByteArrayView name = colon < 0 ? field : field.first(colon);
    port = colon < 0 ? QByteArrayView() : field.sliced(colon + 1);
    if (name.endsWith('.'))
        name.chop(1); // the root's dot: the same name
    if (name.isEmpty() || !std::ranges::all_of(name, isNameChar) || !isPort(port))
        return std::nullopt;
    host.name = name.toByteArray().toLower();
    // Only full dotted decimal becomes an address; "127.1" stays a name and is looked up as one.
    if (in_addr ipv4{}; inet_pton(AF_INET, host.name.constData(), &ipv4) == 1)
        host.address = mapped(ipv4);
    return host;
}

WebHosts::WebHosts(const std::vector<QByteArray> &names, const std::vector<QByteArray> &origins)
{
    // An entry that does not parse is skipped without a word. A literal is kept as bytes, so
    // another spelling of the same address still matches.
    const auto take = [this](QByteArrayView field) {
        const std::optional<HostField> host = parseHostField(field);
        if (!host)
            return;
        if (host->address)
            addresses_.push_back(*host->address);
        else
            names_.push_back(host->name);
    };
    for (const QByteArray &name : names)
        take(name);
    for (const QByteArray &origin : origins) {
        const qsizetype scheme = origin.indexOf("://");
        if (scheme >= 0)
            take(QByteArrayView(origin).sliced(scheme + 3));
    }
}

bool WebHosts::accepts(const HostField &host, int fd) const
{
    // Names are compared exactly and never resolved, so `host` must come from parseHostField(),
    // which has already lowered the case and dropped the final dot.
    if (!host.address)
        return host.name == "localhost" || std::ranges::find(names_, host.name) != names_.end();
    return isLoopback(*host.address) || std::ranges::find(addresses_, *host.address) != addresses_.end()
        || isMachineAddress(*host.address, fd);
}
