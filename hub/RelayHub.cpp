/*
 * Passes each received chunk to the relay and charges the result to its sender; opening installs
 * the read handler before the server is activated.
 */
#include "RelayHub.h"

#include "Relay.h"

void RelayHub::clientRead(TServerClientWinSocket &socket)
{
    TServerWinSocket &connections = server_.Socket();
    connections.chargeOutput(socket, relayChunk(socket.ReceiveText(), log_, connections));
}

void RelayHub::open(TServerSocket::ClientReadEvent onClientRead)
{
    if (!onClientRead)
        onClientRead = [this](QObject *, TServerClientWinSocket &socket) { clientRead(socket); };
    server_.OnClientRead = std::move(onClientRead);
    server_.SetActive(true);
    server_.Loaded();
}
