/*
 * Runs one measurement in phases whose order matters. This process opens the connections alone,
 * then forks receiver processes that read for the readers and the swarm, while it keeps sending
 * for the askers and both sends and reads for the talker. The receivers report through counters in
 * SharedState, which Slots sums, and the byte figures are differences of those sums taken around
 * the talking. Set-up failures leave through fail(), so they too print a result line.
 */
#include "Amplification.h"

#include "ClientSet.h"
#include "Clock.h"
#include "ProcessProbe.h"
#include "Quantile.h"
#include "ReceiverProcess.h"
#include "SharedState.h"
#include "Spammer.h"
#include "Swarm.h"
#include "Talker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

// Stays below the 200 lines past which the log is emptied, so that the fill itself does not empty
// it.
constexpr int kFillLines = 199;
constexpr int64_t kWarmUp = 500 * kMs;
constexpr int64_t kDrain = 5000 * kMs;
constexpr int64_t kEchoTimeout = 10000 * kMs;
// What one read of a reader takes at most: a client that reads in large
// gulps, as a busy one does.
constexpr size_t kReaderReadBytes = 256 * 1024;

double quantileMs(const std::vector<int64_t> &sorted, double q) { return quantile(sorted, q, 1e6); }

// Returns 1 so that a caller can write `return fail(...)`. The failure has the same `result` form
// on stdout as a success, with ok=0, for whatever parses that line.
int fail(const char *error)
{
    std::printf("result mode=amplification ok=0 error=%s\n", error);
    std::fprintf(stderr, "amplification: %s\n", error);
    stopReceiverProcesses();
    return 1;
}

// The receiver processes' slots [first, end): data bytes, and receivers cut.
struct Slots {
    const SharedState *shared;
    int first, end;

    // The receivers keep adding while this sums, so the total is a running figure and not an exact
    // snapshot. Without a swarm its range is empty (first equals end) and the sum is 0.
    uint64_t data() const
    {
        uint64_t sum = 0;
        for (int p = first; p < end; ++p)
            sum += shared->slots[p].data.load(std::memory_order_relaxed);
        return sum;
    }
    uint32_t cut() const
    {
        uint32_t sum = 0;
        for (int p = first; p < end; ++p)
            sum += shared->slots[p].lost.load(std::memory_order_relaxed);
        return sum;
    }
};

}  // namespace

int runAmplification(const Options &options)
{
    // alarm() takes whole seconds and 0 would set no alarm, so a timeout of 0.5 is rounded up to
    // 1.
    alarm(unsigned(std::ceil(options.timeout)));  // SIGALRM ends a run that hangs anywhere
    const int64_t deadline = nowNs() + int64_t(options.timeout * 1e9);
    const uint32_t readers = options.receivers;
    const int readerProcesses = options.procs, processes = readerProcesses + (options.swarm ? 1 : 0);

    // Laid out as readers, swarm, spammer, talker.
    uint64_t reconnects = 0;
    // The last 1 is the talker. With 10 readers, a swarm of 5 and a spammer there are 17
    // connections: readers 0 to 9, swarm 10 to 14, spammer 15, talker 16. The indexing into fds
    // below relies on this order.
    const size_t clients = size_t(readers) + options.swarm + (options.spammer ? 1 : 0) + 1;
    const std::vector<int> fds = connectAll(options, clients, deadline, reconnects);
    if (fds.empty())
        return fail("connect_timeout");
    std::vector<Connection> connections;
    for (int fd : fds)
        connections.push_back(Connection::plain(fd));

    // Every close from here is the hub cutting a reader: counted, never
    // connected again.
    SharedState *shared = SharedState::map(processes);
    shared->phase.store(Phase::Run, std::memory_order_release);
    int notifyPipe[2];
    if (pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return fail("pipe");
    stopReceiversOnSignal();
    size_t first = 0;
    for (int p = 0; p < processes; ++p) {
        const bool swarm = p == readerProcesses;
        // The remainder goes to the first processes, one reader each: 10 readers over 3 processes
        // make 4, 3 and 3, starting at 0, 4 and 7. The swarm's process comes last, so its share
        // starts at 10, where its connections lie.
        const uint32_t count = swarm ? options.swarm
                                     : readers / uint32_t(readerProcesses) + (uint32_t(p) < readers % uint32_t(readerProcesses));
        const ReceiverShare share{p, first, count, {}, swarm ? 0 : options.readerRate, kReaderReadBytes};
        if (startReceiverProcess(options, shared, share, connections, notifyPipe, 0, 1) < 0)
            return fail("fork");
        first += count;
    }
    close(notifyPipe[1]);
    // Closes this process's copies only; the sockets stay open in the receivers. If they were
    // kept, a receiver closing its own copy would not end the connection. The swarm's copies stay,
    // since Swarm sends on them from here.
    for (uint32_t r = 0; r < readers; ++r)
        connections[r].drop();  // the receiver processes' now

    Talker talker(fds.back());
    std::optional<Spammer> spammer;
    if (options.spammer)
        spammer.emplace(fds[fds.size() - 2]);
    std::optional<Swarm> swarm;
    if (options.swarm)
        swarm.emplace(std::vector<int>(fds.begin() + readers, fds.begin() + readers + options.swarm), options.swarmRate);
    const Slots readerSlots{shared, 0, readerProcesses}, swarmSlots{shared, readerProcesses, processes};

    if (!talker.fill(kFillLines, kEchoTimeout))
        return fail("fill_echo_lost");
    // Every reader has the log's lines before the askers start: a reader
    // that never gets them was never accepted by the hub. (Each gets those
    // lines and nothing more until then.)
    const uint64_t filled = uint64_t(kFillLines) * Talker::kLineBytes;
    // One sum is enough: no reader can have more than the filled lines yet, so a surplus cannot
    // hide another's shortfall. With 62-byte lines, 100 readers must reach 199 * 62 * 100 =
    // 1,233,800 bytes.
    while (readerSlots.data() < filled * readers) {
        if (nowNs() > deadline)
            return fail("readers_unreached");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // For the warm-up a lone spammer is the only busy client, and a lone
    // busy client is never paced: it fills the slow readers' queues as far
    // as the hub lets it, and the talker then starts in a room already behind.
    if (spammer)
        spammer->startAsking();
    if (swarm)
        swarm->startAsking();
    std::this_thread::sleep_for(std::chrono::nanoseconds(kWarmUp));
    const ProcessProbe hub(options.hubPid);
    auto measure = [&](bool on) {
        if (spammer)
            spammer->setMeasuring(on);
        if (swarm)
            swarm->setMeasuring(on);
    };
    measure(true);
    const uint64_t readerBytesBefore = readerSlots.data(), swarmBytesBefore = swarmSlots.data();
    const double cpuBefore = options.hubPid ? hub.cpuSeconds() : -1;
    const int64_t start = nowNs();
    talker.talk(int64_t(options.seconds * 1e9));
    const double elapsed = double(nowNs() - start) / 1e9;
    const double cpuAfter = options.hubPid ? hub.cpuSeconds() : -1;
    // Read before the wait for late echoes, because elapsed does not include that wait and its
    // bytes would inflate the rates.
    const uint64_t readerBytes = readerSlots.data() - readerBytesBefore;
    const uint64_t swarmBytes = swarmSlots.data() - swarmBytesBefore;
    measure(false);
    talker.awaitEchoes(kDrain);
    // No baseline is subtracted: these are the cuts since the receivers started, including those
    // during warm-up and drain.
    const uint32_t readersCut = readerSlots.cut(), swarmCut = swarmSlots.cut();
    stopReceiverProcesses();

    std::vector<int64_t> latencies = talker.latencies();
    std::sort(latencies.begin(), latencies.end());
    const double p50 = quantileMs(latencies, 0.5), p99 = quantileMs(latencies, 0.99), max = quantileMs(latencies, 1.0);
    const uint64_t lost = talker.sent() - latencies.size();
    const double repliesPerS = spammer ? double(spammer->replies()) / elapsed : 0;
    const double askedPerS = double((spammer ? spammer->asked() : 0) + (swarm ? swarm->asked() : 0)) / elapsed;
    const uint64_t askerBytes = (spammer ? spammer->bytes() : 0) + swarmBytes;
    const double outMBps = double(readerBytes + askerBytes + talker.bytesWhileTalking()) / elapsed / 1e6;
    const double readerMBps = double(readerBytes) / elapsed / 1e6 / double(readers);
    // 100 means one core kept busy: 5 CPU seconds over 10 s give 50, and a hub with several
    // threads can pass 100. -1 means unknown, as when no hub pid was given.
    const double cpuPct = (cpuBefore >= 0 && cpuAfter >= 0) ? 100 * (cpuAfter - cpuBefore) / elapsed : -1;
    // Losing the talker or the spammer fails the run, and the talker is named if both were cut.
    // Cut readers and swarm clients are only reported.
    const char *error = talker.cut()               ? "talker_cut"
                        : spammer && spammer->cut() ? "spammer_cut"
                                                    : nullptr;
    std::printf("result mode=amplification ok=%d%s%s readers=%u reader_rate=%llu seconds=%.3f reconnects=%llu "
                "sent=%llu echoed=%zu echo_lost=%llu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "replies_per_s=%.1f asked_per_s=%.0f hub_out_mb_per_s=%.1f reader_mb_per_s=%.2f hub_cpu_pct=%.1f "
                "readers_cut=%u swarm=%u swarm_cut=%u\n",
                error ? 0 : 1, error ? " error=" : "", error ? error : "", readers,
                static_cast<unsigned long long>(options.readerRate), elapsed,
                static_cast<unsigned long long>(reconnects), static_cast<unsigned long long>(talker.sent()),
                latencies.size(), static_cast<unsigned long long>(lost), p50, p99, max, repliesPerS, askedPerS,
                outMBps, readerMBps, cpuPct, readersCut, options.swarm, swarmCut);
    std::fprintf(stderr,
                 "amplification: %u %s readers; echo p50 %.1f ms, p99 %.1f ms, max %.1f ms (%llu of %llu lost); "
                 "%.0f history replies/s to the spammer, %.0f requests/s in all; hub %.1f MB/s out, %.2f MB/s "
                 "per reader, %.0f%% CPU; %u readers cut, %u of %u swarm clients cut\n",
                 readers, options.readerRate ? "slow" : "fast", p50, p99, max, static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(talker.sent()), repliesPerS, askedPerS, outMBps, readerMBps, cpuPct,
                 readersCut, swarmCut, options.swarm);
    std::fflush(stdout);
    return error ? 1 : 0;
}
