#pragma once

// Monotonic time in nanoseconds: every deadline and interval of the load
// generator, in every process, is on this clock.

#include <cstdint>
#include <ctime>

constexpr int64_t kMs = 1000000;

inline int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
