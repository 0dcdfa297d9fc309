/*
 * Keeps unsent output in order, with running totals beside it. push() appends by handle or by
 * copying into the tail block, gather() lists the front chunks without changing anything, and
 * consume() then removes what was sent. add() books an entry's cost and consume() takes it off
 * again, so ownCost() and sharedCost() must not change their answer while an entry is queued.
 */
#include "OutputQueue.h"

#include <algorithm>
#include <sys/uio.h>

std::size_t OutputQueue::ownCost(const Entry &entry) const
{
    if (entry.ownBlock)
        return kEntryCost + std::size_t(entry.bytes.capacity());
    // A 100-byte chunk counts 164 here and nothing as shared; a 600-byte one counts 64 here and
    // 600 as shared.
    return kEntryCost + (entry.bytes.size() < kCopyBelow ? std::size_t(entry.bytes.size()) : 0);
}

std::size_t OutputQueue::sharedCost(const Entry &entry) const
{
    return entry.ownBlock || entry.bytes.size() < kCopyBelow ? 0 : std::size_t(entry.bytes.size());
}

void OutputQueue::add(Entry entry)
{
    ownMemory_ += ownCost(entry);
    sharedBytes_ += sharedCost(entry);
    entries_.push_back(std::move(entry));
}

void OutputQueue::push(const QByteArray &data, qsizetype offset)
{
    const qsizetype size = data.size() - offset;
    if (size <= 0)
        return;
    bytes_ += std::size_t(size);
    if (entries_.isEmpty()) {
        // The whole chunk stays held: 1000 bytes pushed from offset 300 add 700 to bytes_ but 1000
        // to sharedBytes_.
        headOffset_ = offset;
        add({data, false});
        return;
    }
    if (size >= kCopyBelow) {
        add({data, false});
        return;
    }
    Entry &tail = entries_.back();
    // A block is only ever appended to within its capacity: it never moves,
    // and what it costs was counted when it was made.
    if (tail.ownBlock && tail.bytes.capacity() - tail.bytes.size() >= size) {
        tail.bytes.append(data.constData() + offset, size);
        return;
    }
    QByteArray block;
    block.reserve(kBlockSize);
    block.append(data.constData() + offset, size);
    add({std::move(block), true});
}

int OutputQueue::gather(iovec *parts, int max) const
{
    const int count = int(std::min<qsizetype>(entries_.size(), max));
    for (int i = 0; i < count; ++i) {
        const QByteArray &chunk = entries_[i].bytes;
        const qsizetype skip = i == 0 ? headOffset_ : 0;
        parts[i] = {const_cast<char *>(chunk.constData() + skip), std::size_t(chunk.size() - skip)};
    }
    return count;
}

void OutputQueue::consume(std::size_t sent)
{
    bytes_ -= sent;
    for (auto left = qsizetype(sent); left > 0;) {
        const Entry &head = entries_.front();
        const qsizetype rest = head.bytes.size() - headOffset_;
        // With entries of 100 and 200 bytes, 150 sent removes the first and leaves headOffset_ at
        // 50.
        if (left < rest) {
            headOffset_ += left;
            return;
        }
        left -= rest;
        // Costs come off before removeFirst(), which ends the life of what head refers to.
        ownMemory_ -= ownCost(head);
        sharedBytes_ -= sharedCost(head);
        entries_.removeFirst(); // lets go of shared bytes at once
        headOffset_ = 0;
    }
}

void OutputQueue::clear()
{
    entries_ = {};
    headOffset_ = 0;
    bytes_ = 0;
    ownMemory_ = 0;
    sharedBytes_ = 0;
}
