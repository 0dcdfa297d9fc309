/*
 * Judges the bytes received so far and keeps no state between calls, so each call needs them from
 * the start of the request. The checks go from the line's length to its characters to its words,
 * and the first that fails decides the error.
 */
#include "ControlRequest.h"

#include <QList>

#include <algorithm>

namespace {

ControlRequest invalid(const QString &why)
{
    ControlRequest request;
    request.kind = ControlRequest::Kind::Invalid;
    request.error = why;
    return request;
}

} // namespace

ControlRequest parseControlRequest(QByteArrayView received)
{
    const qsizetype end = received.indexOf('\n');
    // The newline may still be the next byte, so 1024 bytes without one are incomplete and 1025
    // are refused.
    if (end < 0 && received.size() <= ControlRequest::kMaxBytes)
        return {};
    if (end < 0 || end > ControlRequest::kMaxBytes)
        return invalid(QStringLiteral("a request is one line of at most %1 bytes").arg(ControlRequest::kMaxBytes));
    const QByteArray line = received.first(end).toByteArray();
    // A byte above 0x7f fails either way: where char is signed it is negative, so below 0x20. A
    // carriage return fails too, so a line must end in a bare newline.
    if (line.isEmpty() || std::ranges::any_of(line, [](char c) { return c < 0x20 || c > 0x7e; }))
        return invalid(QStringLiteral("a request is printable ASCII: status, clients, kick, deny or allow"));
    // Empty parts are kept: two spaces between "kick" and "7" make three words, which no request
    // accepts.
    const QList<QByteArray> words = line.split(' ');
    const QByteArray &command = words.first();
    ControlRequest request;
    if (command == "status" && words.size() == 1) {
        request.kind = ControlRequest::Kind::Status;
        return request;
    }
    if (command == "clients" && words.size() == 1) {
        request.kind = ControlRequest::Kind::Clients;
        return request;
    }
    if (words.size() == 2)
        request.argument = words[1];
    if (command == "kick" && words.size() == 2) {
        bool numeric = false;
        const quint64 id = request.argument.toULongLong(&numeric);
        // A number is tried as an id first, so "kick 7" never reads 7 as an address. An argument
        // with a slash sets neither field and is refused below: kick takes one address, not a
        // range.
        if (numeric)
            request.id = id;
        else if (!request.argument.contains('/'))
            request.range = AddressRange::parse(QString::fromLatin1(request.argument));
        if (!request.id && !request.range)
            return invalid(QStringLiteral("kick wants a client's id or an address, not '%1'")
                               .arg(QString::fromLatin1(request.argument)));
        request.kind = ControlRequest::Kind::Kick;
        return request;
    }
    if ((command == "deny" || command == "allow") && words.size() == 2) {
        request.range = AddressRange::parse(QString::fromLatin1(request.argument));
        if (!request.range)
            return invalid(QStringLiteral("%1 wants an IPv4 or IPv6 address or CIDR range (ADDRESS/BITS), not '%2'")
                               .arg(QString::fromLatin1(command), QString::fromLatin1(request.argument)));
        request.kind = command == "deny" ? ControlRequest::Kind::Deny : ControlRequest::Kind::Allow;
        return request;
    }
    // Known commands with the wrong number of words end here too, such as "status now". The echo
    // is cut to 64 bytes.
    return invalid(QStringLiteral("unknown request '%1': status, clients, kick ID|ADDRESS, deny SPEC or allow SPEC")
                       .arg(QString::fromLatin1(line.left(64))));
}
