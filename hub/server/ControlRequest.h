#pragma once

#include "AddressRange.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// One request on the control socket (ControlChannel.h), read as its bytes
// arrive: a line of printable ASCII, at most kMaxBytes before its newline,
// naming one of the requests with what it wants. Read apart from the hub,
// so that what a peer may send is judged in one place, before anything in
// the room is touched.
struct ControlRequest {
    static constexpr qsizetype kMaxBytes = 1024;

    enum class Kind {
        Incomplete, // no newline yet, and room for one
        Invalid,    // answered with `error`
        Status,
        Clients,
        Kick, // `id`, or every client in `range`
        Deny, // `range`
        Allow,
    };
    Kind kind = Kind::Incomplete;
    QString error;
    QByteArray argument; // Kick, Deny and Allow: as given
    std::optional<quint64> id;
    std::optional<AddressRange> range;
};

// Reads what has arrived so far; bytes after the newline are ignored.
ControlRequest parseControlRequest(QByteArrayView received);
