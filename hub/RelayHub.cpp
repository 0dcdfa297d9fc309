#include "RelayHub.h"

#include "Relay.h"

void RelayHub::clientRead(TServerClientWinSocket &socket)
{
    const QByteArray chunk = socket.ReceiveText();
    if (chunk.isEmpty())
        return;
    // What this chunk makes the hub send, taken before the relay changes the
    // log: the chunk itself or, for a history request, the reply, to every
    // connection listed now.
    TServerWinSocket &connections = server_.Socket();
    const qsizetype each = chunk.front() == kHistoryRequest
        ? qsizetype(sizeof kHistoryMarker - 1) + log_.text().size()
        : chunk.size();
    const std::size_t cost = std::size_t(each) * std::size_t(connections.ActiveConnections());
    relayChunk(chunk, log_, connections);
    connections.chargeOutput(socket, cost);
}

void RelayHub::open(TServerSocket::ClientReadEvent onClientRead)
{
    if (!onClientRead)
        onClientRead = [this](QObject *, TServerClientWinSocket &socket) { clientRead(socket); };
    server_.OnClientRead = std::move(onClientRead);
    server_.SetActive(true);
    server_.Loaded();
}
