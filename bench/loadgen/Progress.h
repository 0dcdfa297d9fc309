#pragma once

// How many messages *all* of a set of receivers have in full. A receiver is
// never more than `ahead` messages past the slowest one (the window sees to
// that), so a ring of per-message counters of that size is enough.

#include "Payload.h"

#include <algorithm>
#include <cstdint>
#include <vector>

class Progress {
public:
    Progress(uint32_t receivers, uint64_t total, const Payload &payload, uint64_t ahead)
        : receivers_(receivers), total_(total), payload_(payload), ring_(ahead + 1), completed_(ring_, 0)
    {
    }

    // A receiver went from `before` to `after` data bytes. True if min() grew.
    bool add(uint64_t before, uint64_t after)
    {
        const uint64_t from = std::min(payload_.messages(before), total_);
        const uint64_t to = std::min(payload_.messages(after), total_);
        for (uint64_t m = from + 1; m <= to; ++m) {
            if (m - min_ > ring_) {
                overrun_ = true;
                continue;
            }
            ++completed_[m % ring_];
        }
        bool grew = false;
        while (min_ < total_ && completed_[(min_ + 1) % ring_] == receivers_) {
            completed_[(min_ + 1) % ring_] = 0;
            ++min_;
            grew = true;
        }
        return grew;
    }
    uint64_t min() const { return min_; }
    // A receiver got further ahead than the window allows: more than was sent.
    bool overrun() const { return overrun_; }

private:
    uint32_t receivers_;
    uint64_t total_;
    const Payload &payload_;
    uint64_t ring_;
    std::vector<uint32_t> completed_;  // [m % ring_]: receivers that have message m in full
    uint64_t min_ = 0;
    bool overrun_ = false;
};
