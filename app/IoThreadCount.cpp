/*
 * Picks the I/O thread count and sets glibc's arena limit.
 */
#include "IoThreadCount.h"

#include <algorithm>
#include <malloc.h>
#include <sched.h>

int defaultIoThreads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failed call counts as one core, which gives one thread.
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return cores <= 2 ? 1 : std::min(cores - 1, kDefaultIoThreadsCap);
}

void useOneAllocatorArena()
{
    mallopt(M_ARENA_MAX, 1);
}
