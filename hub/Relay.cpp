#include "Relay.h"

#include "MessageLog.h"
#include "TServerClientWinSocket.h"
#include "TServerWinSocket.h"

#include <exception>

namespace {

// The connection count is taken once: within one call the list cannot change,
// as accepts and releases are handled by later events on the same thread.
// One shared buffer goes to every connection; queues copy the handle, not the
// bytes.
void sendToEveryConnection(const QByteArray &data, TServerWinSocket &server)
{
    const int count = server.ActiveConnections();
    for (int i = 0; i < count; ++i) {
        try {
            server.Connections(i).SendText(data);
        } catch (const std::exception &) {
            // That connection is closed by now and released later.
        }
    }
}

} // namespace

void relayChunk(const QByteArray &chunk, MessageLog &log, TServerWinSocket &server)
{
    if (chunk.isEmpty())
        return;
    if (chunk.front() == kHistoryRequest) {
        // The log cannot change while the replies go out, so one reply,
        // formed once, is what every connection would have been given. It is
        // sized exactly: a queue holds its whole block, while its cap counts
        // only the bytes, and growing the marker by appending leaves a block
        // up to a third unused (a stalled reader's queue of replies then held
        // 43 MiB of memory at a 32 MiB cap).
        QByteArray reply;
        reply.reserve(qsizetype(sizeof kHistoryMarker - 1) + log.text().size());
        reply.append(kHistoryMarker).append(log.text());
        sendToEveryConnection(reply, server);
        return;
    }
    log.appendLine(chunk);
    if (log.rowCount() > kMaxLogLines)
        log.clear();
    sendToEveryConnection(chunk, server);
}
