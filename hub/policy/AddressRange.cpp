/*
 * Brings IPv4 and IPv6 addresses to one 16-byte form and tests peers against CIDR ranges in that
 * form. Socket addresses and range operands meet in mapped() when they are IPv4, so that a single
 * prefix comparison serves both families. parse() puts the prefix length on the 128-bit scale and
 * clears the bits past it; contains() relies on that scale and on the family flag parse() sets.
 */
#include "AddressRange.h"

#include <QByteArray>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// IPv4-mapped IPv6 addresses begin with these twelve bytes.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedPrefixBits = 96;

PeerAddress mapped(const in_addr &address)
{
    PeerAddress peer;
    std::ranges::copy(kMappedPrefix, peer.bytes.begin());
    std::memcpy(peer.bytes.data() + kMappedPrefix.size(), &address, sizeof address);
    return peer;
}

// Takes 0 to 128 bits. At 128 the whole-byte comparison covers all 16 bytes and the early return
// keeps the masked step from reading a seventeenth.
bool samePrefix(const PeerAddress &a, const PeerAddress &b, int bits)
{
    const int whole = bits / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin()))
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = std::uint8_t(0xff << (8 - rest));
    return (a.bytes[std::size_t(whole)] & mask) == (b.bytes[std::size_t(whole)] & mask);
}

void clearPastPrefix(PeerAddress &address, int bits)
{
    for (int bit = bits; bit < 128; ++bit)
        address.bytes[std::size_t(bit / 8)] &= std::uint8_t(~(0x80 >> (bit % 8)));
}

// Prefix bits as written after the "/": 1 to 3 decimal digits, at most max.
std::optional<int> prefixBits(QStringView text, int max)
{
    // Three digits keep the sum at 999 or less, so it cannot overflow before the check against
    // max.
    if (text.isEmpty() || text.size() > 3)
        return std::nullopt;
    int bits = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        bits = bits * 10 + (c.unicode() - u'0');
    }
    if (bits > max)
        return std::nullopt;
    return bits;
}

} // namespace

PeerAddress PeerAddress::fromSocketAddress(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return mapped(reinterpret_cast<const sockaddr_in &>(address).sin_addr);
    PeerAddress peer;
    if (address.ss_family == AF_INET6)
        std::memcpy(peer.bytes.data(), &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, peer.bytes.size());
    return peer;
}

bool PeerAddress::isIPv4() const
{
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::size_t std::hash<PeerAddress>::operator()(const PeerAddress &address) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, address.bytes.data(), sizeof high);
    std::memcpy(&low, address.bytes.data() + sizeof high, sizeof low);
    // An IPv4 peer has eight leading zero bytes, so its hash rests on the low half alone.
    return std::hash<std::uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
}

std::optional<AddressRange> AddressRange::parse(QStringView spec)
{
    // inet_pton reads a C string: anything it would stop at (a NUL) or that
    // no address holds is refused here, so the whole operand is the address.
    const bool plain = std::ranges::all_of(spec, [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':'
            || c == u'.' || c == u'/';
    });
    if (!plain)
        return std::nullopt;
    // With no slash, left(-1) yields the whole operand. A trailing slash leaves empty bits text
    // and a second slash a non-digit, both of which prefixBits() refuses.
    const qsizetype slash = spec.indexOf(u'/');
    const QByteArray address = spec.left(slash).toLatin1();
    const QStringView bitsText = slash < 0 ? QStringView() : spec.sliced(slash + 1);

    AddressRange range;
    in_addr ipv4{};
    in6_addr ipv6{};
    std::optional<int> bits;
    if (inet_pton(AF_INET, address.constData(), &ipv4) == 1) {
        bits = slash < 0 ? 32 : prefixBits(bitsText, 32);
        range.network_ = mapped(ipv4);
        range.ipv4_ = true;
        if (bits)
            *bits += kMappedPrefixBits;
    } else if (inet_pton(AF_INET6, address.constData(), &ipv6) == 1) {
        bits = slash < 0 ? 128 : prefixBits(bitsText, 128);
        std::memcpy(range.network_.bytes.data(), &ipv6, sizeof ipv6);
        // Below 96 bits the range reaches past the mapped block, so it counts as IPv6 even when
        // its address is a mapped one.
        range.ipv4_ = bits && *bits >= kMappedPrefixBits && range.network_.isIPv4();
    }
    // Empty here means that neither form parsed or that the prefix length was refused.
    if (!bits)
        return std::nullopt;
    range.prefixBits_ = *bits;
    clearPastPrefix(range.network_, range.prefixBits_);
    return range;
}

bool AddressRange::contains(const PeerAddress &peer) const
{
    // The family test is needed because a short IPv6 prefix such as ::/0 also covers the mapped
    // form.
    return peer.isIPv4() == ipv4_ && samePrefix(peer, network_, prefixBits_);
}
