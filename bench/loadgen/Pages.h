#pragma once

// The pages of a reconnect storm (Storm.h): WebSocket clients of the
// trelvana.v1 subprotocol, spread over page processes, each with its own
// epoll loop, so that reading 10,000 replays is not bottlenecked on one core.
//
// Two rounds, each begun by the controller through the shared mapping:
//   join    every page upgrades at /ws, reads its `epoch E P` message,
//           notes E and P, and goes (a reset, as a tab that is closed)
//   storm   every page comes back at once with ?epoch=E&after=P and reads:
//           its epoch message again (E and P as noted, else the run says so),
//           then positions P+1, P+2, ... each exactly once and in order, the
//           first `behind` of them the chunks the controller sent while it
//           was away, byte for byte (chunk()). Once it has P + behind it is
//           live, and it goes on checking that every later position follows
//           the one before until the controller ends the round, so the seam
//           between replay and live relay is checked too.
// Connects are paced on the web listener's accept queue (AcceptQueue.h), so
// that no page waits on a dropped SYN's 1 s retransmission.
//
// A page the hub closes before it is live is counted as not resumed; one
// that sees a gap, a duplicate, other bytes than were sent, a `missed`
// message or a frame a relay never sends is counted as broken. The first of
// each reason is kept for the report.

#include "Options.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

enum class PageRound : uint32_t { Idle, Join, Storm, Stop };

struct alignas(64) PageSlot {
    std::atomic<uint32_t> joined{0};
    std::atomic<uint32_t> upgraded{0};     // storm: pages whose 101 came
    std::atomic<uint32_t> live{0};
    std::atomic<uint32_t> notResumed{0};
    std::atomic<uint32_t> broken{0};
    std::atomic<uint32_t> cutLive{0};      // closed by the hub once live, before the round ended
    std::atomic<uint32_t> joinFailed{0};
    std::atomic<uint64_t> replayed{0};     // replay deliveries checked
    std::atomic<int64_t> lastUpgradeNs{0};
    std::atomic<int64_t> lastLiveNs{0};
    char error[240] = {};                  // the first failure, set once, before its count grows
};

struct PageShared {
    std::atomic<PageRound> round{PageRound::Idle};
    PageSlot *slots = nullptr;  // [processes], right after this header
};

// The storm's chunk number n (0-based): a line whose length varies, so that
// a chunk replayed in the place of another is seen.
std::string stormChunk(uint64_t n);

// Maps the shared state for `processes` page processes; exits on failure.
PageShared *mapPageShared(int processes);
// Forks a page process hosting `count` pages, reporting in slot `process`.
// -1 if fork() failed.
pid_t startPageProcess(const Options &options, PageShared *shared, int process, uint32_t count);
// Kills and reaps every started page process.
void stopPageProcesses();
