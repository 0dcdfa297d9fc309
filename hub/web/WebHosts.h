#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The host a request's Host field names: `host[:port]`, an IPv6 address in
// brackets (RFC 9110, 7.2). The name in lower case without a final dot;
// an IP literal also as its 16 bytes (IPv4 as ::ffff:a.b.c.d).
struct HostField {
    using Address = std::array<std::uint8_t, 16>;
    QByteArray name;
    std::optional<Address> address;
};

// Nothing when `field` is no host (RFC 3986's: letters, digits, '-', '.',
// '_' and '~' for a name, dotted decimal, or an IPv6 address in brackets)
// with an optional numeric port.
std::optional<HostField> parseHostField(QByteArrayView field);

// The names a web door answers to. A browser sends a page's requests to
// whatever address its name resolves to at the moment, with that name in
// Host: a name the attacker controls, pointed at this machine a moment
// later (DNS rebinding), would make the attacker's page the hub's own
// page, Origin and all. So a request is taken only for a Host the hub was
// told it has: an address of this machine (the one the connection came to,
// a loopback one, any of its interfaces'), `localhost`, and the names it
// was given (names or IP literals; the hosts of the origins it lets in
// count too). The port is not compared: a proxy in front may name another.
class WebHosts {
public:
    WebHosts() = default;
    // `names` as given (host, or [IPv6]); `origins` as scheme://host[:port].
    WebHosts(const std::vector<QByteArray> &names, const std::vector<QByteArray> &origins);

    // Whether `host` is one of the door's, for a request that came on
    // socket `fd`.
    bool accepts(const HostField &host, int fd) const;

private:
    std::vector<QByteArray> names_;
    std::vector<HostField::Address> addresses_;
};
