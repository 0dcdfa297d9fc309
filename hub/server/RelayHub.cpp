#include "RelayHub.h"

#include "Relay.h"

void relayClientRead(TServerSocket &server, MessageLog &log, TServerClientWinSocket &socket)
{
    TServerWinSocket &connections = server.Socket();
    connections.chargeOutput(socket, relayChunk(socket.ReceiveText(), log, connections));
}

void openRelayHub(TServerSocket &server, MessageLog &log, TServerSocket::ClientReadEvent onClientRead)
{
    if (!onClientRead)
        onClientRead = [&server, &log](QObject *, TServerClientWinSocket &socket) {
            relayClientRead(server, log, socket);
        };
    server.OnClientRead = std::move(onClientRead);
    server.SetActive(true);
    server.Loaded();
}
