#pragma once

// What the sender's process and the receiver processes share: one anonymous
// MAP_SHARED mapping made before fork(), so its pointers hold in every
// process. Each receiver process writes only its own slot; the sender's
// process only reads the slots, and sets `waiting`.

#include <atomic>
#include <cstdint>
#include <string>

struct alignas(64) FanoutSlot {
    std::atomic<uint32_t> synced{0};   // its receivers that have seen a sync chunk
    std::atomic<uint32_t> lost{0};     // ... the hub closed (or that failed)
    std::atomic<uint32_t> overrun{0};  // ... that got more data than was sent
    std::atomic<uint64_t> data{0};     // data bytes received, all its receivers
    std::atomic<int64_t> doneNs{0};    // when the last of its data arrived (0: not yet)
    std::atomic<uint32_t> badFrame{0}; // its receivers that got a frame refused (WebSocket.h)
    char frameError[160] = {};         // the first one's why, written before badFrame is set
};

struct SharedCounters {
    // Set by the sender's process before it sleeps on a closed window; the
    // first receiver process to count more data clears it and wakes the
    // sender through `wakeFd`. Store-then-load on both sides, sequentially
    // consistent, so one side always sees the other and no wake is lost.
    std::atomic<uint32_t> waiting{0};
    int wakeFd = -1;  // an eventfd
    int processes = 0;
    FanoutSlot *slots = nullptr;  // [processes], after this header

    // Exits on failure: without it there is no run.
    static SharedCounters *map(int processes);

    uint64_t data() const;
    uint32_t synced() const;
    bool anyLost() const;
    bool anyOverrun() const;
    // Why the first refused frame was refused, or empty if none was.
    std::string frameError() const;
    // The latest doneNs, or 0 while a process has not all of its data.
    int64_t doneNs() const;
    // From a receiver process, after counting data: wakes a waiting sender.
    void wakeSender();
};
