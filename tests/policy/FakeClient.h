#pragma once

// A connection as the policies see it, with its figures set by the test.

#include "ClientFace.h"

#include <cstddef>

struct FakeClient final : ClientFace {
    std::size_t queued = 0;
    std::size_t own = 0;
    std::size_t shared = 0;
    bool opening = false;
    // What it holds of its peer's input, beside the queue's own memory.
    std::size_t held = 0;

    std::size_t queuedBytes() const override { return queued; }
    std::size_t ownMemory() const override { return own + held; }
    std::size_t sharedBytes() const override { return shared; }
    bool handshaking() const override { return opening; }
    std::size_t heldBytes() const override { return held; }
};
