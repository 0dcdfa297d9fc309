#pragma once

#include "LinkEvent.h"
#include "MessageLog.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <utility>

// The room's log as a function of its stream (ClusterRoom.h): where a hub
// starts reading, and what each message the stream delivers makes of the
// log and asks of the hub. Nothing here speaks to NATS or to a client, so
// that the reading of the stream, which any publisher to the room's
// subjects feeds, can be checked apart.
class RoomStream {
public:
    // Where a starting hub reads from: after the last clear point the
    // stream names, if it holds the messages after it; else from its first
    // message (`clearPointLost` when messages before that are gone).
    struct Start {
        std::uint64_t from = 1;
        bool clearPointLost = false;
    };
    static Start startOf(const StreamState &stream);
    // The sequence a clear point's message names: its decimal digits alone.
    static std::optional<std::uint64_t> clearPointOf(QByteArrayView payload);

    // What applying one message asks of the hub, besides the logs' change.
    struct Step {
        enum class Kind : std::uint8_t {
            None,    // nothing to send: delivered again, a clear point, empty, or old
            Relay,   // the message's chunk, news, goes to every client
            History, // a history request, news: every client is sent the log's reply
        };
        Kind kind = Kind::None;
        // The log was emptied after this message: the stream is told so.
        std::optional<std::uint64_t> clearPoint;
        // Messages the stream dropped before this hub read them, said once.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> lost;
    };

    // `log` is the hub's (edited by its operator, shown in the window); the
    // stream keeps a log of its own, counted as the headless hub counts, to
    // decide where both are emptied. Messages up to `startedAt` were sent
    // before this hub started: they are logged, never sent.
    RoomStream(MessageLog &log, std::uint64_t from, std::uint64_t startedAt);

    Step apply(const LinkEvent &message);
    std::uint64_t lastSequence() const { return lastSequence_; }
    bool caughtUp() const { return lastSequence_ >= startedAt_; }

private:
    MessageLog &log_;
    MessageLog roomLog_;
    std::uint64_t lastSequence_;
    std::uint64_t startedAt_;
    bool lossReported_ = false;
};
