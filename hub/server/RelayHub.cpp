#include "RelayHub.h"

#include "Relay.h"

void relayClientRead(TServerSocket &server, MessageLog &log, TServerClientWinSocket &socket)
{
    TServerWinSocket &connections = server.Socket();
    // A history reply is timed on the thread itself, its cost in the
    // kernel's copies into every socket included.
    const auto started = EventPoller::Clock::now();
    const QByteArray chunk = socket.ReceiveText();
    connections.chargeOutput(socket, relayChunk(chunk, log, connections));
    const bool history = chunk.startsWith(kHistoryRequest);
    if (history)
        connections.chargeHistory(EventPoller::Clock::now() - started);
    connections.countRelay(chunk, history);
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
