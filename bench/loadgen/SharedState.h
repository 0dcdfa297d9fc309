#pragma once

// What the controller and the receiver processes share: one MAP_SHARED
// mapping created before fork(), so its pointers are valid in every process.
// Each receiver process writes only its own slot.

#include <atomic>
#include <cstdint>

enum class Phase : uint32_t { Connect, Syncing, Run };

struct alignas(64) ReceiverSlot {
    std::atomic<uint32_t> target{0};     // receivers this process hosts
    std::atomic<uint32_t> synced{0};     // ... that have seen a sync byte
    std::atomic<uint32_t> lost{0};       // ... closed by the hub during the run
    std::atomic<uint32_t> overrun{0};    // a receiver got more than was sent
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> data{0};       // data bytes received, all receivers
    std::atomic<uint64_t> reads{0};      // recv() calls that brought data during the run
    std::atomic<uint64_t> extra{0};      // bytes beyond what was sent
    std::atomic<int64_t> minNs{0};       // when minMessages last grew
    std::atomic<uint64_t> minMessages{0};  // messages every receiver here has in full
};

struct SharedState {
    std::atomic<Phase> phase{Phase::Connect};
    // Set by the controller before it sleeps on a closed window; the first
    // receiver process whose minMessages grows clears it and wakes the
    // controller. (Store-then-load on both sides, sequentially consistent,
    // so one of them always sees the other.)
    std::atomic<uint32_t> waiting{0};
    ReceiverSlot *slots = nullptr;  // [processes], right after this header

    // Exits on failure: without it there is no run.
    static SharedState *map(int processes);
};

// Wakes the controller through its pipe; a full pipe already means "look".
void wakeController(int notifyFd);
