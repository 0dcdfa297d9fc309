#pragma once

#include "MessageLog.h"
#include "TServerSocket.h"

// The relay bound to a server component and a message log, the one way the
// window, the headless hub and the in-process tests all bind them. The owner
// keeps the component and the log; this holds references only.
class RelayHub final {
public:
    RelayHub(TServerSocket &server, MessageLog &log) : server_(server), log_(log) {}

    // Takes what the client sent and relays it to every connection.
    void clientRead(TServerClientWinSocket &socket);

    // Installs the read handler and opens the endpoint as a loaded layout
    // does: Active noted, then Loaded. Without a handler of its own the
    // server calls clientRead(). Raises ESocketError when the endpoint
    // cannot be opened.
    void open(TServerSocket::ClientReadEvent onClientRead = {});

private:
    TServerSocket &server_;
    MessageLog &log_;
};
