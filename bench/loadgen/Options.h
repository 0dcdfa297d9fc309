#pragma once

// The load generator's command line.

#include <cstdint>
#include <string>

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    uint32_t receivers = 100;
    int procs = 0;  // receiver processes; parseOptions() chooses when not given
    uint32_t senders = 1;
    uint32_t size = 64;
    bool chat = false;  // --text chat
    uint64_t count = 1000;
    uint32_t window = 8;
    bool excludesSender = false;
    double timeout = 60;
    bool latency = false;
    double hold = -1;  // seconds; < 0: not in hold mode
    int hubPid = 0;
    int connectBatch = 64;  // connects in flight at most; the accept queue usually limits first
    std::string perfControl;  // "CTL,ACK": perf stat's control FIFOs

    bool holding() const { return hold >= 0; }
};

// Exits with status 2 and a usage text on a bad command line, 0 on --help.
Options parseOptions(int argc, char **argv);
