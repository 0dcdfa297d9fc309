#pragma once

#include "AddressRange.h"

#include <optional>
#include <vector>

// Who may connect, and how many at once. The default admits anyone, any
// number, as the hub always has.
struct AdmissionPolicy {
    // With any allow range, only peers inside one are admitted; a peer inside
    // a deny range is refused whatever allow says.
    std::vector<AddressRange> allow;
    std::vector<AddressRange> deny;
    // Open connections at most, in all and from one peer address; none
    // given, no limit. Counted are connections still open: one that has
    // closed and only waits to be freed no longer counts.
    std::optional<int> maxConnections;
    std::optional<int> maxPerAddress;

    bool admitsByRule(const PeerAddress &peer) const;
};
