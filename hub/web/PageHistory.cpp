/*
 * Keeps a window of recent chunks, ordered by position. record() appends and evicts from the
 * front, followStream() starts the window over, and after() copies out the tail. What is held lies
 * after floor_ and up to head_.
 */
#include "PageHistory.h"

#include <QRandomGenerator>

#include <algorithm>

PageHistory::PageHistory(Bounds bounds)
    : bounds_(bounds), epoch_(QByteArray::number(QRandomGenerator::system()->generate64(), 16))
{
}

void PageHistory::followStream(QByteArray epoch, std::uint64_t floor)
{
    epoch_ = std::move(epoch);
    contiguous_ = false; // a stream's sequences also number what is not relayed
    head_ = floor_ = floor;
    entries_.clear();
    bytes_ = 0;
}

std::uint64_t PageHistory::record(const QByteArray &chunk)
{
    return record(chunk, head_ + 1);
}

std::uint64_t PageHistory::record(const QByteArray &chunk, std::uint64_t position)
{
    head_ = position;
    entries_.push_back({position, chunk});
    bytes_ += std::size_t(chunk.size()) + kEntryCost;
    evict();
    return position;
}

void PageHistory::evict()
{
    // A chunk that alone exceeds the byte bound is dropped too, leaving floor_ equal to head_.
    while (!entries_.empty() && (bytes_ > bounds_.bytes || entries_.size() > bounds_.chunks)) {
        bytes_ -= std::size_t(entries_.front().chunk.size()) + kEntryCost;
        floor_ = entries_.front().position;
        entries_.pop_front();
    }
}

std::uint64_t PageHistory::head() const
{
    return head_;
}

QByteArray PageHistory::epoch() const
{
    return epoch_;
}

std::size_t PageHistory::heldMemory() const
{
    return bytes_;
}

PageHistory::Snapshot PageHistory::after(std::uint64_t after) const
{
    Snapshot snapshot{epoch_, head_, floor_, contiguous_, {}};
    // A binary search, so positions must be recorded in growing order. With 5, 6 and 7 held,
    // after(5) gives 6 and 7.
    const auto first = std::ranges::upper_bound(entries_, after, {}, &Entry::position);
    snapshot.entries.assign(first, entries_.end());
    return snapshot;
}
