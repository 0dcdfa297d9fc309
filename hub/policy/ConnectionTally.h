#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Why a connection was turned away at the door.
enum class Refusal : std::uint8_t {
    ByRule,           // no --allow matched, or a --deny did
    OverTotalLimit,   // --max-conns clients were connected
    OverAddressLimit, // --max-per-address clients from its address were
    Handshake,        // its TLS handshake failed, or did not finish in time
    Count
};

// Why an admitted client was cut (reset) by the hub.
enum class CutReason : std::uint8_t {
    Lagging,          // the room waited for it too long (kLagLimit)
    Stalled,          // its queue made no progress for the stall time
    OverMemoryBudget, // the hub's queues together held too much
    OverQueueCap,     // its own queue would pass the per-client cap
    Kicked,           // the operator showed it out (trelvana kick)
    Count
};

// Every refusal and every cut since the hub started, by reason. Ordinary
// closes are not counted: a client leaving is no event for the operator.
class ConnectionTally {
public:
    void count(Refusal reason) { ++refused_[std::size_t(reason)]; }
    void count(CutReason reason) { ++cut_[std::size_t(reason)]; }

    std::uint64_t refused(Refusal reason) const { return refused_[std::size_t(reason)]; }
    std::uint64_t cut(CutReason reason) const { return cut_[std::size_t(reason)]; }

    friend bool operator==(const ConnectionTally &, const ConnectionTally &) = default;

private:
    std::array<std::uint64_t, std::size_t(Refusal::Count)> refused_{};
    std::array<std::uint64_t, std::size_t(CutReason::Count)> cut_{};
};
