#pragma once

#include "EventPoller.h"

#include <cstddef>

// What the server's flow control knows of one connection that is behind
// (its output queue is not empty). Kept only while it is, beside the
// connection in the flow control's list: a client that keeps up, the usual
// case, costs no more than its place in that list (an index).
struct FlowState {
    using TimePoint = EventPoller::Clock::time_point;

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
