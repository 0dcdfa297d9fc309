#include "Relay.h"

#include "MessageLog.h"

QByteArray logChunk(const QByteArray &chunk, MessageLog &log)
{
    if (chunk.isEmpty())
        return {};
    if (chunk.front() == kHistoryRequest) {
        // The log cannot change while the replies go out, so one reply,
        // formed once, is what every connection would have been given. It is
        // sized exactly: a queue holds its whole block, while its cap counts
        // only the bytes, and growing the marker by appending leaves a block
        // up to a third unused (docs/bench.md, "Figures behind the code").
        QByteArray reply;
        reply.reserve(qsizetype(sizeof kHistoryMarker - 1) + log.text().size());
        reply.append(kHistoryMarker).append(log.text());
        return reply;
    }
    log.appendLine(chunk);
    if (log.rowCount() > kMaxLogLines)
        log.clear();
    return chunk;
}
