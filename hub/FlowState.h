#pragma once

#include "EventPoller.h"

#include <cstddef>

// What the server's flow control knows of one connection that is behind
// (its output queue is not empty).
struct FlowState {
    using TimePoint = EventPoller::Clock::time_point;

    // Place in the server's list of connections that are behind; -1 while
    // the queue is empty.
    qsizetype behindIndex = -1;
    // When bytes last left the queue, or it last began to fill.
    TimePoint lastProgress{};
    // Since when the queue has been above the low mark, and what it has
    // sent since; aboveLow is false while it is at or below the mark.
    bool aboveLow = false;
    TimePoint aboveLowSince{};
    std::size_t sentSinceAboveLow = 0;
    // The hub is waiting for this client to catch up.
    bool holding = false;
    // Own memory of the queue as last counted into the hub's total.
    std::size_t countedMemory = 0;
};
