#pragma once

// The hubs of a run, read from /proc: one hub, or every hub of a room spread
// over several (--hub-pid given once per hub). CPU time and memory are summed
// over them; a figure is -1 once any of them is gone (or none was given).

#include "ProcessProbe.h"

#include <vector>

class HubProbes {
public:
    explicit HubProbes(const std::vector<int> &pids)
    {
        for (int pid : pids)
            probes_.emplace_back(pid);
        if (probes_.empty())
            probes_.emplace_back(0);  // reads nothing: every figure -1
    }

    size_t size() const { return probes_.size(); }

    double cpuSeconds() const
    {
        double sum = 0;
        for (double each : cpuEach()) {
            if (each < 0)
                return -1;
            sum += each;
        }
        return sum;
    }
    std::vector<double> cpuEach() const
    {
        std::vector<double> each;
        for (const ProcessProbe &probe : probes_)
            each.push_back(probe.cpuSeconds());
        return each;
    }
    long long residentBytes() const
    {
        return sum([](const ProcessProbe &probe) { return probe.residentBytes(); });
    }
    long long peakResidentBytes() const
    {
        return sum([](const ProcessProbe &probe) { return probe.peakResidentBytes(); });
    }

private:
    template <typename Figure> long long sum(Figure figure) const
    {
        long long total = 0;
        for (const ProcessProbe &probe : probes_) {
            const long long value = figure(probe);
            if (value < 0)
                return -1;
            total += value;
        }
        return total;
    }

    std::vector<ProcessProbe> probes_;
};
