#pragma once

// The q-quantile of sorted samples by nearest rank, divided by `unit` (1e3:
// ns to µs); -1 without samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

inline double quantile(const std::vector<int64_t> &sorted, double q, double unit)
{
    if (sorted.empty())
        return -1.0;
    const size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return double(sorted[std::min(rank ? rank - 1 : 0, sorted.size() - 1)]) / unit;
}
