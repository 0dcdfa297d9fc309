#pragma once

// The hub's door a run goes through (--tls, --ws): what a connection does
// once TCP is up before it carries the room's bytes, and how a run's
// connections are opened.
//
// Plain TCP connections are opened many at a time by a ClientSet, paced on
// the hub's accept queue, and opened again when the hub never accepted them.
// Through TLS or a WebSocket they are opened one at a time, blocking, each
// step bounded: connect (still paced on the accept queue), TLS handshake,
// HTTP upgrade. A handshake or an upgrade that completed is the hub's
// answer, so nothing there is a ghost to open again; one that fails is
// tried twice more, then the run fails.

#include "Connection.h"
#include "Options.h"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Door {
public:
    explicit Door(const Options &options);

    bool plain() const { return !tls_ && !webSocket_; }
    const ClientTls *tls() const { return tls_.get(); }
    // What a message or a sync chunk puts on the wire through this door.
    std::string wire(const std::string &bytes) const;

    // A TCP connection to `port`, blocking, each step bounded by `stepMs`;
    // fd -1 and why in `error` on failure.
    Connection dial(int port, int stepMs, std::string &error) const;
    // On a connection just dialled: the TLS handshake (resuming `session`
    // if given), then the WebSocket upgrade; false and why in `error`.
    bool enter(Connection &connection, SSL_SESSION *session, std::string &error) const;

private:
    const Options &options_;
    const bool webSocket_;
    std::unique_ptr<ClientTls> tls_;
};

// Opens connection i to ports[i], through the door, non-blocking once open.
// Empty, and why in `error`, if the deadline passes first or a connection
// cannot be opened.
std::vector<Connection> openAll(const Options &options, const Door &door, const std::vector<int> &ports,
                                int64_t deadline, uint64_t &reconnects, std::string &error);
