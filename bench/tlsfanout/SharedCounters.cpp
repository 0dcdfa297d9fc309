/*
 * Sets up the memory shared by the sender's and receiver processes, and reads it as totals over
 * the slots. map() must run before the forks, so that the children inherit both the mapping and
 * the eventfd.
 */
#include "SharedCounters.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

SharedCounters *SharedCounters::map(int processes)
{
    static_assert(sizeof(SharedCounters) <= sizeof(FanoutSlot));
    // The header takes up one whole slot size, which keeps the slots on their 64-byte alignment: 3
    // processes need 4 slot sizes.
    const size_t bytes = sizeof(FanoutSlot) * (size_t(processes) + 1);
    void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    auto *shared = new (mapping) SharedCounters;
    shared->processes = processes;
    shared->slots = reinterpret_cast<FanoutSlot *>(static_cast<char *>(mapping) + sizeof(FanoutSlot));
    for (int p = 0; p < processes; ++p)
        new (&shared->slots[p]) FanoutSlot;
    shared->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared->wakeFd < 0) {
        std::perror("eventfd");
        std::exit(1);
    }
    return shared;
}

uint64_t SharedCounters::data() const
{
    // Slots grow while they are read, so the sum may lag behind what has arrived but does not
    // exceed it.
    uint64_t sum = 0;
    for (int p = 0; p < processes; ++p)
        sum += slots[p].data.load(std::memory_order_seq_cst);
    return sum;
}

uint32_t SharedCounters::synced() const
{
    uint32_t sum = 0;
    for (int p = 0; p < processes; ++p)
        sum += slots[p].synced.load(std::memory_order_relaxed);
    return sum;
}

bool SharedCounters::anyLost() const
{
    return std::any_of(slots, slots + processes, [](const FanoutSlot &s) { return s.lost.load() != 0; });
}

bool SharedCounters::anyOverrun() const
{
    return std::any_of(slots, slots + processes, [](const FanoutSlot &s) { return s.overrun.load() != 0; });
}

std::string SharedCounters::frameError() const
{
    // The acquire load pairs with the releasing increment and makes the text readable. With
    // several refusals the lowest slot wins, not the earliest.
    for (int p = 0; p < processes; ++p)
        if (slots[p].badFrame.load(std::memory_order_acquire))
            return slots[p].frameError;
    return {};
}

int64_t SharedCounters::doneNs() const
{
    int64_t latest = 0;
    for (int p = 0; p < processes; ++p) {
        const int64_t done = slots[p].doneNs.load(std::memory_order_acquire);
        // Times 5, 0 and 9 give 0, since one process is unfinished; 5, 7 and 9 give 9.
        if (done == 0)
            return 0;
        latest = std::max(latest, done);
    }
    return latest;
}

void SharedCounters::wakeSender()
{
    // The plain load spares the shared line a write when nobody waits; the exchange lets one of
    // several processes do the waking.
    if (waiting.load(std::memory_order_seq_cst) && waiting.exchange(0, std::memory_order_seq_cst)) {
        const uint64_t one = 1;
        const ssize_t written = write(wakeFd, &one, sizeof one);
        (void)written;  // a full counter already means "look"
    }
}
