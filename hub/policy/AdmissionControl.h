#pragma once

#include "AdmissionPolicy.h"
#include "ConnectionTally.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class ClientFace;

// The door of the connection list: a new connection is judged by the
// policy's rules, then by its limits over the connections open now.
//
// Connections per address are counted only while a per-address limit is set
// (a policy set later counts only connections admitted after it). Each
// distinct address open costs one table entry; a connection keeps only the
// index of its address's entry, as its admission mark (ClientFace.h).
class AdmissionControl {
public:
    // Applies to connections admitted from now on.
    void setPolicy(AdmissionPolicy policy);
    const AdmissionPolicy &policy() const { return policy_; }

    // Why a peer that connects now is refused; nullopt admits it.
    std::optional<Refusal> judge(const PeerAddress &peer) const;
    // Counts an admitted connection; may raise std::bad_alloc, and then
    // counts nothing.
    void admitted(ClientFace &client, const PeerAddress &peer);
    // The connection has closed: it counts no more. Any connection may be
    // passed; one never counted changes nothing.
    void left(ClientFace &client) noexcept;
    // Connections admitted and not closed since.
    int open() const { return open_; }

private:
    static constexpr std::uint32_t kNoEntry = UINT32_MAX;
    // Connections open from one address; an entry no address uses is in the
    // free list, chained through nextFree, so that left() never allocates.
    struct AddressCount {
        PeerAddress address;
        int open = 0;
        std::uint32_t nextFree = kNoEntry;
    };
    std::uint32_t entryFor(const PeerAddress &peer);

    AdmissionPolicy policy_;
    int open_ = 0;
    std::vector<AddressCount> addressCounts_;
    std::uint32_t firstFree_ = kNoEntry;
    std::unordered_map<PeerAddress, std::uint32_t> entryOf_;
};
