// trelvana_amplification: how a client asking for the history in a tight
// loop affects everyone else in a room of readers.
//
//   readers  N clients that only read (Readers): slow ones at a fixed rate
//            each, slower together than the hub, or fast ones
//   spammer  one client sending '%' whenever its socket takes a byte, and
//            counting the history replies that reach it (Spammer); or none
//   swarm    S clients each sending '%' R times a second (Swarm); or none
//   talker   one client that fills the log with 199 lines, then sends a
//            62-byte line every 10 ms and times each echo (Talker)
//
// After the log is filled and every reader has it, the askers start; half
// a second later the talker talks for --seconds, which is the measured part:
// the hub's CPU time and the bytes it sent (to the readers, the spammer and
// the talker) are taken over it. Echoes still outstanding then are waited for up
// to 5 s more, and timed like the others; a line whose echo never comes is
// counted as lost. The log is emptied when it passes 200 lines, so the talker's
// lines make it (and each history reply) go from empty to about 12.6 KB
// every 2 s, as a busy room's would.
//
// Prints one line `result key=value ...` on stdout (bench/run.sh reads it)
// and a summary on stderr. The whole run is bounded by --timeout.

#include "ArgumentReader.h"
#include "ClientSet.h"
#include "Clock.h"
#include "Options.h"
#include "ProcessProbe.h"
#include "Readers.h"
#include "Spammer.h"
#include "Swarm.h"
#include "Talker.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int kFillLines = 199;
constexpr int64_t kWarmUp = 500 * kMs;
constexpr int64_t kDrain = 5000 * kMs;
constexpr int64_t kEchoTimeout = 10000 * kMs;

struct Settings {
    Options connect;  // host, port, connect batch: what connectAll() needs
    uint32_t readers = 1000;
    int threads = 2;
    uint64_t readerRate = 0;  // bytes/s per reader; 0: fast readers
    bool spammer = true;
    uint32_t swarm = 0;
    double swarmRate = 5;  // requests a second per swarm client
    double seconds = 2;
    double timeout = 60;
    int hubPid = 0;
};

// The lines of --help for this tool's own options.
constexpr char kOptionsHelp[] =
    "  --readers N         clients that only read (1000)\n"
    "  --threads T         threads the readers are spread over (2)\n"
    "  --reader-rate B     bytes a second each reader takes at most; 0: all that arrives (0)\n"
    "  --spammer 0|1       whether the client asking in a tight loop is there (1)\n"
    "  --swarm S           clients asking for the history at a set rate each (0)\n"
    "  --swarm-rate R      requests a second per swarm client (5)\n"
    "  --seconds S         measured part of the run (2)\n"
    "  --timeout SEC       hard bound on the whole run (60)\n"
    "  --hub-pid PID       read the hub's CPU time from /proc\n";

Settings parseSettings(int argc, char **argv)
{
    Settings settings;
    ArgumentReader arguments(argc, argv, "trelvana_amplification", kOptionsHelp);
    while (arguments.next()) {
        const std::string &name = arguments.name();
        if (arguments.readsHub(settings.connect.host, settings.connect.port))
            continue;
        if (name == "--readers") settings.readers = uint32_t(std::strtoul(arguments.value(), nullptr, 10));
        else if (name == "--threads") settings.threads = std::atoi(arguments.value());
        else if (name == "--reader-rate") settings.readerRate = std::strtoull(arguments.value(), nullptr, 10);
        else if (name == "--spammer") settings.spammer = std::atoi(arguments.value()) != 0;
        else if (name == "--swarm") settings.swarm = uint32_t(std::strtoul(arguments.value(), nullptr, 10));
        else if (name == "--swarm-rate") settings.swarmRate = std::atof(arguments.value());
        else if (name == "--seconds") settings.seconds = std::atof(arguments.value());
        else if (name == "--timeout") settings.timeout = std::atof(arguments.value());
        else if (name == "--hub-pid") settings.hubPid = std::atoi(arguments.value());
        else arguments.reject();
    }
    arguments.requireLoopbackHub(settings.connect.host, settings.connect.port);
    if (settings.readers < 1 || settings.threads < 1 || settings.seconds <= 0 || settings.timeout <= 0 ||
        settings.swarmRate <= 0)
        arguments.usage("--readers and --threads must be >= 1, --seconds, --timeout and --swarm-rate > 0");
    return settings;
}

// Nearest rank, in ms; -1 without samples.
double quantileMs(const std::vector<int64_t> &sorted, double q)
{
    if (sorted.empty())
        return -1;
    const size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return double(sorted[std::min(rank ? rank - 1 : 0, sorted.size() - 1)]) / 1e6;
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int fail(const char *error)
{
    std::printf("result mode=amplification ok=0 error=%s\n", error);
    std::fprintf(stderr, "amplification: %s\n", error);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const Settings settings = parseSettings(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    alarm(unsigned(std::ceil(settings.timeout)));  // SIGALRM ends a run that hangs anywhere
    raiseDescriptorLimit();
    const int64_t deadline = nowNs() + int64_t(settings.timeout * 1e9);

    uint64_t reconnects = 0;
    const uint32_t clients = settings.readers + 1 + (settings.spammer ? 1 : 0) + settings.swarm;
    std::vector<int> fds = connectAll(settings.connect, clients, deadline, reconnects);
    if (fds.empty())
        return fail("connect_timeout");
    Talker talker(fds.back());
    fds.pop_back();
    std::optional<Spammer> spammer;
    if (settings.spammer) {
        spammer.emplace(fds.back());
        fds.pop_back();
    }
    std::optional<Swarm> swarm;
    if (settings.swarm > 0) {
        swarm.emplace(std::vector<int>(fds.end() - settings.swarm, fds.end()), settings.swarmRate);
        fds.resize(fds.size() - settings.swarm);
    }
    Readers readers(std::move(fds), settings.threads, settings.readerRate);

    if (!talker.fill(kFillLines, kEchoTimeout))
        return fail("fill_echo_lost");
    // Every reader has the log's lines before the spammer starts: a reader
    // that never gets them was never accepted by the hub.
    const uint64_t filled = uint64_t(kFillLines) * Talker::kLineBytes;
    while (readers.reachedAtLeast(filled) < readers.size()) {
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
    const ProcessProbe hub(settings.hubPid);
    auto measure = [&](bool on) {
        readers.setMeasuring(on);
        if (spammer)
            spammer->setMeasuring(on);
        if (swarm)
            swarm->setMeasuring(on);
    };
    measure(true);
    const double cpuBefore = settings.hubPid ? hub.cpuSeconds() : -1;
    const int64_t start = nowNs();
    talker.talk(int64_t(settings.seconds * 1e9));
    const double elapsed = double(nowNs() - start) / 1e9;
    const double cpuAfter = settings.hubPid ? hub.cpuSeconds() : -1;
    measure(false);
    talker.awaitEchoes(kDrain);

    std::vector<int64_t> latencies = talker.latencies();
    std::sort(latencies.begin(), latencies.end());
    const double p50 = quantileMs(latencies, 0.5), p99 = quantileMs(latencies, 0.99), max = quantileMs(latencies, 1.0);
    const uint64_t lost = talker.sent() - latencies.size();
    const double repliesPerS = spammer ? double(spammer->replies()) / elapsed : 0;
    const double askedPerS = double((spammer ? spammer->asked() : 0) + (swarm ? swarm->asked() : 0)) / elapsed;
    const uint64_t askerBytes = (spammer ? spammer->bytes() : 0) + (swarm ? swarm->bytes() : 0);
    const double outMBps = double(readers.measuredBytes() + askerBytes + talker.bytesWhileTalking()) / elapsed / 1e6;
    const double readerMBps = double(readers.measuredBytes()) / elapsed / 1e6 / double(readers.size());
    const double cpuPct = (cpuBefore >= 0 && cpuAfter >= 0) ? 100 * (cpuAfter - cpuBefore) / elapsed : -1;
    const char *error = talker.cut()               ? "talker_cut"
                        : spammer && spammer->cut() ? "spammer_cut"
                                                    : nullptr;
    std::printf("result mode=amplification ok=%d%s%s readers=%u reader_rate=%llu seconds=%.3f reconnects=%llu "
                "sent=%llu echoed=%zu echo_lost=%llu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "replies_per_s=%.1f asked_per_s=%.0f hub_out_mb_per_s=%.1f reader_mb_per_s=%.2f hub_cpu_pct=%.1f "
                "readers_cut=%u swarm=%u swarm_cut=%u\n",
                error ? 0 : 1, error ? " error=" : "", error ? error : "", settings.readers,
                static_cast<unsigned long long>(settings.readerRate), elapsed,
                static_cast<unsigned long long>(reconnects), static_cast<unsigned long long>(talker.sent()),
                latencies.size(), static_cast<unsigned long long>(lost), p50, p99, max, repliesPerS, askedPerS,
                outMBps, readerMBps, cpuPct, readers.cut(), settings.swarm, swarm ? swarm->cut() : 0);
    std::fprintf(stderr,
                 "amplification: %u %s readers; echo p50 %.1f ms, p99 %.1f ms, max %.1f ms (%llu of %llu lost); "
                 "%.0f history replies/s to the spammer, %.0f requests/s in all; hub %.1f MB/s out, %.2f MB/s "
                 "per reader, %.0f%% CPU; %u readers cut, %u of %u swarm clients cut\n",
                 settings.readers, settings.readerRate ? "slow" : "fast", p50, p99, max,
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(talker.sent()), repliesPerS,
                 askedPerS, outMBps, readerMBps, cpuPct, readers.cut(), swarm ? swarm->cut() : 0, settings.swarm);
    std::fflush(stdout);
    return error ? 1 : 0;
}
