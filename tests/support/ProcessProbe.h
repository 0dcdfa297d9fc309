#pragma once

// What another process holds, read from /proc: open descriptors, resident
// memory (now and at its peak) and the CPU time it has used. Plain C++ with
// no Qt, so that the load generator in bench/ reads the hub the same way the
// tests do. Every figure is -1 once the process is gone (or was never there).

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

class ProcessProbe {
public:
    explicit ProcessProbe(long long pid) : root_("/proc/" + std::to_string(pid)) {}

    // Open descriptors numbered below `below`.
    int descriptors(int below = std::numeric_limits<int>::max()) const
    {
        DIR *directory = opendir((root_ + "/fd").c_str());
        if (!directory)
            return -1;
        int count = 0;
        while (const dirent *entry = readdir(directory)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < below)
                ++count;
        }
        closedir(directory);
        return count;
    }
    // What each open descriptor is ("socket:[123]", "pipe:[45]", a path),
    // for a failure to say what a count it did not expect was made of.
    std::string descriptorTargets() const
    {
        DIR *directory = opendir((root_ + "/fd").c_str());
        if (!directory)
            return {};
        std::string targets;
        while (const dirent *entry = readdir(directory)) {
            if (entry->d_name[0] == '.')
                continue;
            char target[256];
            const ssize_t length = readlink((root_ + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
            targets += std::string(entry->d_name) + "=" + (length < 0 ? "?" : std::string(target, std::size_t(length))) + " ";
        }
        closedir(directory);
        return targets;
    }
    long long residentBytes() const { return statusBytes("VmRSS:"); }
    long long peakResidentBytes() const { return statusBytes("VmHWM:"); }

    // User plus system time of all its threads, in seconds (clock ticks, so
    // 10 ms resolution).
    double cpuSeconds() const
    {
        std::ifstream file(root_ + "/stat");
        std::string stat;
        if (!std::getline(file, stat))
            return -1;
        // The command name in parentheses may hold spaces; fields follow it,
        // from the state (field 3) on: utime and stime are fields 14 and 15.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(stat.substr(close + 1));
        std::string skipped;
        for (int field = 3; field < 14; ++field)
            fields >> skipped;
        unsigned long long userTicks = 0, systemTicks = 0;
        if (!(fields >> userTicks >> systemTicks))
            return -1;
        return double(userTicks + systemTicks) / double(sysconf(_SC_CLK_TCK));
    }

private:
    long long statusBytes(const std::string &key) const
    {
        std::ifstream file(root_ + "/status");
        for (std::string line; std::getline(file, line);) {
            if (line.compare(0, key.size(), key) == 0)
                return std::atoll(line.c_str() + key.size()) * 1024;
        }
        return -1;
    }

    std::string root_;
};
