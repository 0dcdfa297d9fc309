#pragma once

// A connection as the policies see it, with its figures set by the test.

#include "ClientFace.h"

#include <cstddef>

struct FakeClient final : ClientFace {
    std::size_t queued = 0;
    std::size_t own = 0;
    std::size_t shared = 0;
    bool opening = false;

    std::size_t queuedBytes() const override { return queued; }
    std::size_t ownMemory() const override { return own; }
    std::size_t sharedBytes() const override { return shared; }
    bool handshaking() const override { return opening; }
};
