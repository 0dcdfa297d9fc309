#pragma once

#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

struct sockaddr_storage;

// A peer's IP address as 16 bytes: an IPv6 address as it is, an IPv4 one in
// its IPv4-mapped form (::ffff:a.b.c.d). A dual-stack socket reports IPv4
// peers in that form, so one peer is one key whichever socket took it.
struct PeerAddress {
    std::array<std::uint8_t, 16> bytes{};

    // An address accept() reported; any family but IPv4 and IPv6 (never
    // seen on a TCP listener) gives ::.
    static PeerAddress fromSocketAddress(const sockaddr_storage &address);
    bool isIPv4() const;

    friend bool operator==(const PeerAddress &, const PeerAddress &) = default;
};

template <>
struct std::hash<PeerAddress> {
    std::size_t operator()(const PeerAddress &address) const noexcept;
};

// One operand of --allow or --deny: an address, or a CIDR range ADDRESS/BITS.
// An IPv4 range matches IPv4 peers only and an IPv6 range IPv6 peers only,
// so ::/0 takes in no IPv4 peer; an IPv4-mapped range (::ffff:10.0.0.0/104)
// is the IPv4 range it names. Bits past the prefix are ignored: 10.1.2.3/8
// is 10.0.0.0/8.
class AddressRange {
public:
    // The address in the system's text form (inet_pton: dotted decimal, or
    // IPv6 without a zone), optionally "/" and 0-32 or 0-128 prefix bits.
    static std::optional<AddressRange> parse(QStringView spec);

    bool contains(const PeerAddress &peer) const;

private:
    PeerAddress network_;
    int prefixBits_ = 128; // of the 16-byte form: an IPv4 /n is 96 + n
    bool ipv4_ = false;
};
