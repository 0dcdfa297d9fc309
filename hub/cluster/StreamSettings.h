#pragma once

#include <QByteArray>

#include <cstdint>

// What the room's stream keeps, and on how many servers: the settings a
// hub makes it with, and those of a stream that someone made before it,
// which the hub uses as they are.
struct StreamSettings {
    // A hub needs only what came since the last clear point (at most 201
    // chunks, plus the history requests among them); the rest is room for a
    // hub that lags or restarts to find its place.
    static constexpr std::int64_t kKeptMessages = 1'000'000;
    static constexpr std::int64_t kKeptBytes = std::int64_t(1) << 30;
    // Two minutes, in ns: a publish sent again after a lost answer comes
    // well within it.
    static constexpr std::int64_t kDuplicatesWindow = std::int64_t(120) * 1'000'000'000;

    std::int64_t replicas = 1;
    bool fileStorage = true;     // else memory: lost with the server
    std::int64_t maxMessages = kKeptMessages; // -1: no limit
    std::int64_t maxBytes = kKeptBytes;       // -1: no limit
    std::int64_t maxAge = 0;                  // ns; 0: no limit
    std::int32_t maxMessageSize = -1;         // -1: the server's own
    bool discardNew = false;     // a full stream refuses new messages, else drops its oldest
    std::int64_t duplicatesWindow = kDuplicatesWindow;

    bool operator==(const StreamSettings &) const = default;
};

// `found` in words, each setting that is not `made`'s followed by what the
// hub would have made: "1 replica (not 3), file storage, ...".
QByteArray describeSettings(const StreamSettings &found, const StreamSettings &made);
