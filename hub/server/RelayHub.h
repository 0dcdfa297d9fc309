#pragma once

#include "MessageLog.h"
#include "TServerSocket.h"

// The relay bound to a server component and a message log, the one way the
// window, the headless hub and the in-process tests all bind them. Plain
// functions over what the caller owns: nothing is kept that the caller could
// build in the wrong order.

// Takes what the client sent and relays it to every connection of the
// server, charging the sender what that made the hub send, and for a
// history request the time it took.
void relayClientRead(TServerSocket &server, MessageLog &log, TServerClientWinSocket &socket);

// Installs the read handler and opens the endpoint as a loaded layout does:
// Active noted, then Loaded. Without a handler of the caller's own the
// server calls relayClientRead() with `log`. Raises ESocketError when the
// endpoint cannot be opened.
void openRelayHub(TServerSocket &server, MessageLog &log, TServerSocket::ClientReadEvent onClientRead = {});
