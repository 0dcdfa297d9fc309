#pragma once

#include <cstdint>

// Why a connection is not read now. A connection reads only while it holds
// none; each reason is taken and given back by whoever has it, so that one
// reason ending never lets a connection read that another still holds.
enum class ReadHold : std::uint8_t {
    Flow = 1 << 0,    // the hub takes no chunks while flow control waits
    Pacing = 1 << 1,  // its cost is over its share of the hub's output
    Nesting = 1 << 2, // its own read handler is still running (a modal box)
    Turn = 1 << 3,    // its history request waits until the reply before it is sent
    Paused = 1 << 4,  // the room reads no one (TServerWinSocket::pauseReading)
};
