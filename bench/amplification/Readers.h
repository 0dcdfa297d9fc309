#pragma once

// The room: N clients that only read, spread over a few threads with an
// epoll loop each. A slow reader takes `rate` bytes a second on average, in
// reads of 64 KiB or more (what a client doing some work per byte manages),
// so together they are slower than the hub; a fast one takes whatever
// arrives. A reader the hub closes is
// counted as cut and not read again.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class Readers {
public:
    // rate: bytes per second per reader; 0: as fast as they arrive.
    Readers(std::vector<int> fds, int threads, uint64_t rate);
    ~Readers();
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;

    // Readers that have received at least `bytes` bytes so far.
    uint32_t reachedAtLeast(uint64_t bytes) const;
    // Bytes all readers received while measuring.
    void setMeasuring(bool on) { measuring_ = on; }
    uint64_t measuredBytes() const { return measuredBytes_; }
    uint32_t cut() const { return cut_; }
    size_t size() const { return fds_.size(); }

private:
    void readShare(size_t first, size_t end);

    const std::vector<int> fds_;
    const uint64_t rate_;
    std::vector<std::atomic<uint64_t>> received_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> measuredBytes_{0};
    std::atomic<uint32_t> cut_{0};
    std::vector<std::thread> threads_;
};
