#pragma once

#include "ConnectionTally.h"

#include <cstddef>
#include <cstdint>

// What the policies see of a connection: how much of the room's output waits
// on it and what holding that costs. They read it and hand back verdicts;
// acting on a connection is the server's.
class ClientFace {
public:
    // Bytes queued that the kernel has not taken yet.
    virtual std::size_t queuedBytes() const = 0;
    // Memory the queue alone holds, and the bytes of large chunks in it that
    // other queues may hold too (OutputQueue.h says how they are counted).
    virtual std::size_t ownMemory() const = 0;
    virtual std::size_t sharedBytes() const = 0;
    // Its opening handshake (TLS, an HTTP request) is not done: what is
    // queued for it cannot leave yet, and the door's own limit, not the
    // stall rule, judges how long that may take.
    virtual bool handshaking() const = 0;
    // Of ownMemory(), what the connection holds of its peer's input and its
    // protocol's state (a message not yet whole, a request, a handshake):
    // output it is behind with is none of it, so no reader waits for it.
    virtual std::size_t heldBytes() const { return 0; }

    // What the policies keep on the connection itself, so that a connection
    // costs them no table entry of its own. Only the policy named writes
    // its field; the connection never touches them.
    struct PolicyMarks {
        std::uint32_t admission = 0; // AdmissionControl: how it is counted
        std::int32_t behind = -1;    // FlowControl: its place among those behind
    };
    PolicyMarks policyMarks;

protected:
    ClientFace() = default;
    ~ClientFace() = default;
    ClientFace(const ClientFace &) = delete;
    ClientFace &operator=(const ClientFace &) = delete;
};

// One verdict of a policy: this client is to be cut (reset) for this reason.
struct Cut {
    ClientFace *client;
    CutReason reason;
};
