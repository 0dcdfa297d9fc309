#include "RelayHub.h"

#include "DeliveryPositions.h"
#include "Relay.h"

void relayClientRead(TServerSocket &server, MessageLog &log, TServerClientWinSocket &socket)
{
    TServerWinSocket &connections = server.Socket();
    // A history reply is timed on the thread itself, its cost in the
    // kernel's copies into every socket included.
    const auto started = EventPoller::Clock::now();
    const QByteArray chunk = socket.ReceiveText();
    const QByteArray relayed = logChunk(chunk, log);
    // Every delivery takes the next position, kept for the pages.
    std::uint64_t position = 0;
    if (PageHistory *pages = connections.pageHistory(); pages && !relayed.isEmpty())
        position = pages->record(relayed);
    const DeliveryPositions::Scope named(&relayed, &position, 1);
    connections.chargeOutput(socket, sendToAll(relayed, connections));
    const bool history = chunk.startsWith(kHistoryRequest);
    if (history)
        connections.chargeHistory(started);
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
