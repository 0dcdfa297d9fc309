/*
 * Creates the anonymous shared mapping, constructing the header and the slots in place, and wakes
 * the controller with one byte on a pipe. map() must run before the fork of any process that is to
 * share it.
 */
#include "SharedState.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

SharedState *SharedState::map(int processes)
{
    static_assert(sizeof(SharedState) <= sizeof(ReceiverSlot));
    // The header takes up a whole slot, which keeps the slots behind it aligned: 4 processes need
    // 5 slot sizes.
    const size_t bytes = sizeof(ReceiverSlot) * (size_t(std::max(processes, 0)) + 1);
    void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    auto *shared = new (mapping) SharedState;
    shared->slots = reinterpret_cast<ReceiverSlot *>(static_cast<char *>(mapping) + sizeof(ReceiverSlot));
    for (int p = 0; p < processes; ++p)
        new (&shared->slots[p]) ReceiverSlot;
    return shared;
}

void wakeController(int notifyFd)
{
    const char wake = 1;
    const ssize_t written = write(notifyFd, &wake, 1);
    (void)written;
}
