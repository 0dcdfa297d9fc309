/*
 * Judges new peers against the policy and keeps the counts of open connections that its limits
 * need. judge() changes nothing; admitted() does the counting and leaves a mark on the client,
 * from which left() later undoes just that. Per-address counts sit in a vector reached through a
 * map from address to index, and freed entries are chained for reuse.
 */
#include "AdmissionControl.h"

#include "ClientFace.h"

#include <algorithm>
#include <utility>

namespace {

// What a connection's admission mark says: not counted, counted in the total
// only, or counted with its address at entry (mark - kFirstEntry).
constexpr std::uint32_t kNotCounted = 0;
constexpr std::uint32_t kCountedInTotal = 1;
constexpr std::uint32_t kFirstEntry = 2;

bool inAny(const std::vector<AddressRange> &ranges, const PeerAddress &peer)
{
    return std::ranges::any_of(ranges, [&](const AddressRange &range) { return range.contains(peer); });
}

} // namespace

bool AdmissionPolicy::admitsByRule(const PeerAddress &peer) const
{
    if (inAny(deny, peer))
        return false;
    return allow.empty() || inAny(allow, peer);
}

void AdmissionControl::setPolicy(AdmissionPolicy policy)
{
    policy_ = std::move(policy);
}

std::optional<Refusal> AdmissionControl::judge(const PeerAddress &peer) const
{
    // The first test that fails names the refusal, so a denied peer is reported as such even when
    // the hub is full.
    if (!policy_.admitsByRule(peer))
        return Refusal::ByRule;
    if (policy_.maxConnections && open_ >= *policy_.maxConnections)
        return Refusal::OverTotalLimit;
    if (policy_.maxPerAddress) {
        const auto entry = entryOf_.find(peer);
        if (entry != entryOf_.end() && addressCounts_[entry->second].open >= *policy_.maxPerAddress)
            return Refusal::OverAddressLimit;
    }
    return std::nullopt;
}

void AdmissionControl::admitted(ClientFace &client, const PeerAddress &peer)
{
    std::uint32_t mark = kCountedInTotal;
    if (policy_.maxPerAddress) {
        // This may throw, so it runs before any count or mark changes.
        const std::uint32_t entry = entryFor(peer);
        ++addressCounts_[entry].open;
        mark = kFirstEntry + entry;
    }
    client.policyMarks.admission = mark;
    ++open_;
}

std::uint32_t AdmissionControl::entryFor(const PeerAddress &peer)
{
    if (const auto found = entryOf_.find(peer); found != entryOf_.end())
        return found->second;
    const bool reuse = firstFree_ != kNoEntry;
    const std::uint32_t entry = reuse ? firstFree_ : std::uint32_t(addressCounts_.size());
    // The map goes first: if it throws, the free list and the vector are still as they were.
    entryOf_.emplace(peer, entry);
    if (reuse) {
        firstFree_ = addressCounts_[entry].nextFree;
    } else {
        try {
            addressCounts_.emplace_back();
        } catch (...) {
            // Otherwise the address would stay mapped to an index the vector does not have.
            entryOf_.erase(peer);
            throw;
        }
    }
    addressCounts_[entry] = {peer, 0, kNoEntry};
    return entry;
}

void AdmissionControl::left(ClientFace &client) noexcept
{
    // Resetting the mark makes a second call harmless. The mark, not the present policy, decides
    // what is undone, so a limit set or lifted meanwhile does not upset the counts.
    const std::uint32_t mark = std::exchange(client.policyMarks.admission, kNotCounted);
    if (mark == kNotCounted)
        return;
    --open_;
    if (mark == kCountedInTotal)
        return;
    const std::uint32_t entry = mark - kFirstEntry;
    AddressCount &count = addressCounts_[entry];
    if (--count.open > 0)
        return;
    entryOf_.erase(count.address);
    // Freeing entry 7 while 4 heads the list makes 7 the head, with 4 next.
    count.nextFree = std::exchange(firstFree_, entry);
}
