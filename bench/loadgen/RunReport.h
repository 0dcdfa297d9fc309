#pragma once

// What a run measured, and how it is reported: one line
// `result key=value ...` on stdout for scripts (bench/run.sh reads it), and
// one human sentence on stderr.

#include "Options.h"
#include "Payload.h"

#include <cstdint>
#include <string>
#include <vector>

struct RunFigures {
    std::string error;  // empty: every receiver got every byte
    uint32_t phase = 0;  // where a failed run stopped
    int processes = 0;
    uint64_t messages = 0;
    uint64_t expectedBytes = 0;  // data bytes each receiver must get
    uint64_t arrivedBytes = 0;   // data bytes all receivers got
    uint64_t extraBytes = 0;
    uint64_t reconnects = 0;
    uint64_t syncRounds = 0;
    // What the hub sends to senders is drained, never counted: with an
    // echoing hub S*S*count*size bytes, without S*(S-1)*count*size.
    uint64_t senderBytes = 0;
    // recv() calls that brought the receivers data during the run: how the
    // hub's sends arrive, a delivery per read when every send is one message.
    uint64_t receiverReads = 0;
    int64_t startNs = 0, connectedNs = 0, syncedNs = 0, runNs = 0, endNs = 0;
    double hubCpuAtRun = -1, hubCpuAtEnd = -1;                // seconds
    std::vector<double> hubCpuEachAtRun, hubCpuEachAtEnd;     // seconds, per --hub-pid
    double brokerCpuAtRun = -1, brokerCpuAtEnd = -1;          // seconds, --broker-pid
    long long hubRssBefore = -1, hubRssAfter = -1, hubPeakRss = -1;  // bytes
    std::vector<int64_t> latencies;  // ns, one a probe message after the warm-up
};

// Prints both; returns the exit status (0: the run succeeded).
int report(const Options &options, const Payload &payload, const char *mode, RunFigures figures);
