#include "RelayHub.h"

#include "Relay.h"

void RelayHub::clientRead(TServerClientWinSocket &socket)
{
    relayChunk(socket.ReceiveText(), log_, server_.Socket());
}

void RelayHub::open(TServerSocket::ClientReadEvent onClientRead)
{
    if (!onClientRead)
        onClientRead = [this](QObject *, TServerClientWinSocket &socket) { clientRead(socket); };
    server_.OnClientRead = std::move(onClientRead);
    server_.SetActive(true);
    server_.Loaded();
}
