#pragma once

#include "StreamSettings.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

// What the link tells the room. Posted from the NATS library's threads
// (its subscription's, its publish acknowledgements', its connection's),
// taken on the room's.
struct LinkEvent {
    enum class Kind : std::uint8_t {
        Message, // the stream delivered `payload` at `sequence`
        Acked,   // the stream holds publish `sequence` (maybe from before, as a duplicate)
        Failed,  // publish `sequence` is not known to be held: send it again
        Lost,    // the connection to NATS is gone; the library reconnects
        Back,    // connected again
    };
    Kind kind = Kind::Message;
    std::uint64_t sequence = 0;
    bool marker = false; // a Message on the clear points' subject, not a chunk
    QByteArray payload;  // a Message's bytes; why a publish Failed
};

// What the room's stream holds when a hub starts.
struct StreamState {
    std::uint64_t first = 0; // 0: the stream is empty
    std::uint64_t last = 0;  // the last sequence given, held or not
    // What the last message on the clear points' subject says, as sent.
    std::optional<QByteArray> lastClear;
    // Its identity: a stream made again under the same name is another.
    QByteArray name;
    std::int64_t created = 0; // ns since 1970, UTC
    // Set when the stream was there before: what it was made with.
    std::optional<StreamSettings> found;
};
