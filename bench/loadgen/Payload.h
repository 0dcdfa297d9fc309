#pragma once

// The bytes on the wire.
//
// Setup traffic ("sync") consists only of '#' bytes; message bytes are never
// '#' (nor '%', which would ask the hub for its history). A receiver counts
// data bytes as bytes read minus '#' bytes, so a late sync chunk can never be
// mistaken for data. Sender s fills its messages with the byte '0' + (s % 79),
// which keeps captures legible: messages that merge in the hub's reads make
// one long word, the hardest line to wrap. With --text chat the one sender
// sends chat lines instead, words and spaces of 40 to 120 bytes from a fixed
// cycle; the receivers know the cycle, so completion is still decided by
// bytes.

#include "Options.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr char kSyncByte = '#';

// '#' bytes among n.
size_t countSyncBytes(const unsigned char *bytes, size_t n);

// What the senders send, and how many whole messages a count of data bytes
// holds. Equal messages (one byte repeated) may come from any number of
// senders; chat lines differ in length, so they come from one sender, which
// sends the cycle in order.
class Payload {
public:
    explicit Payload(const Options &options);

    // Message m of sender s (both from 0).
    const std::string &message(uint32_t sender, uint64_t m) const;
    // What it puts on the wire: the message itself, or what frame() made of it.
    const std::string &wire(uint32_t sender, uint64_t m) const;
    // Frames every message once (a WebSocket's frame a message).
    void frame(const std::function<std::string(const std::string &)> &wrap);
    // Data bytes of the first m messages.
    uint64_t bytes(uint64_t m) const;
    // Whole messages among the first b data bytes.
    uint64_t messages(uint64_t b) const;
    double meanSize() const { return double(ends_.back()) / double(ends_.size()); }

private:
    size_t index(uint32_t sender, uint64_t m) const;

    std::vector<std::string> cycle_;
    std::vector<std::string> wire_;  // empty: the messages as they are
    std::vector<uint64_t> ends_;  // ends_[k]: bytes of the cycle's first k + 1 messages
};
