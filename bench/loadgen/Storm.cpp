#include "Storm.h"

#include "ClientSet.h"
#include "Clock.h"
#include "Pages.h"
#include "ProcessProbe.h"
#include "Quantile.h"
#include "ReceiverProcess.h"
#include "SharedState.h"
#include "Talker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kWarmUp = 500 * kMs;
constexpr int64_t kTalkInterval = 20 * kMs;
constexpr int64_t kEchoTimeout = 10000 * kMs;
constexpr int64_t kSettle = 300 * kMs;  // for what the room relayed to reach every reader
constexpr int64_t kSample = 10 * kMs;
constexpr size_t kStreamBytes = 64;
constexpr size_t kDrainBytes = 256 * 1024;

int fail(const char *error)
{
    std::printf("result mode=storm ok=0 error=%s\n", error);
    std::fprintf(stderr, "storm: %s\n", error);
    stopReceiverProcesses();
    stopPageProcesses();
    return 1;
}

// Reads and drops what is there: the hub's echo of a client's own lines.
void drain(int fd, std::vector<char> &sink)
{
    while (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
}

// The stream: a 64-byte line at a fixed pace while `on`, whatever the hub
// does meanwhile (a line the socket does not take yet waits, in order, and
// the pace is kept by the clock, not by the hub's answers).
class Stream {
public:
    Stream(int fd, double rate) : fd_(fd), intervalNs_(int64_t(1e9 / rate)), line_(kStreamBytes - 1, 'f')
    {
        line_.push_back('\n');
    }
    ~Stream()
    {
        stop();
        close(fd_);
    }

    void start()
    {
        on_.store(true);
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        on_.store(false);
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t sent() const { return sent_; }

private:
    void run()
    {
        std::vector<char> sink(kDrainBytes);
        int64_t next = nowNs();
        while (on_.load()) {
            const int64_t now = nowNs();
            if (now >= next) {
                outbox_ += line_;
                ++sent_;
                next += intervalNs_;
            }
            while (!outbox_.empty()) {
                const ssize_t put = send(fd_, outbox_.data(), outbox_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                outbox_.erase(0, size_t(put));
            }
            drain(fd_, sink);
            pollfd readable{fd_, POLLIN, 0};
            const int64_t wait = std::max<int64_t>(0, next - nowNs());
            const timespec bound{time_t(wait / 1000000000), long(wait % 1000000000)};
            ppoll(&readable, 1, &bound, nullptr);
        }
    }

    const int fd_;
    const int64_t intervalNs_;
    std::string line_;
    std::string outbox_;
    std::atomic<bool> on_{false};
    std::thread thread_;
    uint64_t sent_ = 0;
};

// Sends the storm's chunks, each after the last one's echo; false if an echo
// does not come in time or differs. Nothing else is sent meanwhile, so
// what arrives is the echo; what the filler was relayed before is dropped.
bool fill(int fd, uint64_t behind, int64_t deadline)
{
    std::vector<char> buffer(64 * 1024);
    drain(fd, buffer);
    for (uint64_t n = 0; n < behind; ++n) {
        const std::string chunk = stormChunk(n);
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size()))
            return false;
        std::string echoed;
        while (echoed.size() < chunk.size()) {
            if (nowNs() > deadline)
                return false;
            pollfd readable{fd, POLLIN, 0};
            poll(&readable, 1, 50);
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0)
                return false;
            if (got > 0)
                echoed.append(buffer.data(), size_t(got));
        }
        if (echoed != chunk)
            return false;
    }
    return true;
}

struct PageTotals {
    uint32_t joined = 0, joinFailed = 0, upgraded = 0, live = 0, notResumed = 0, broken = 0, cutLive = 0;
    uint64_t replayed = 0;
    int64_t lastUpgradeNs = 0, lastLiveNs = 0;
    std::string error;

    uint32_t settled() const { return live + notResumed + broken; }
};

PageTotals pageTotals(const PageShared *shared, int processes)
{
    PageTotals t;
    for (int p = 0; p < processes; ++p) {
        const PageSlot &s = shared->slots[p];
        t.joined += s.joined.load();
        t.joinFailed += s.joinFailed.load();
        t.upgraded += s.upgraded.load();
        t.live += s.live.load();
        t.notResumed += s.notResumed.load();
        t.broken += s.broken.load();
        t.cutLive += s.cutLive.load();
        t.replayed += s.replayed.load();
        t.lastUpgradeNs = std::max(t.lastUpgradeNs, s.lastUpgradeNs.load());
        t.lastLiveNs = std::max(t.lastLiveNs, s.lastLiveNs.load());
        if (t.error.empty() && s.error[0])
            t.error = s.error;
    }
    return t;
}

uint64_t readerBytes(const SharedState *shared, int processes)
{
    uint64_t sum = 0;
    for (int p = 0; p < processes; ++p)
        sum += shared->slots[p].data.load(std::memory_order_relaxed);
    return sum;
}

uint32_t readersCut(const SharedState *shared, int processes)
{
    uint32_t sum = 0;
    for (int p = 0; p < processes; ++p)
        sum += shared->slots[p].lost.load(std::memory_order_relaxed);
    return sum;
}

double mib(long long bytes) { return bytes < 0 ? -1 : double(bytes) / (1024.0 * 1024.0); }

void sleepNs(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

}  // namespace

int runStorm(const Options &options)
{
    alarm(unsigned(std::ceil(options.timeout)) + 5);  // SIGALRM ends a run that hangs anywhere
    const int64_t deadline = nowNs() + int64_t(options.timeout * 1e9);
    const int pageProcesses = options.procs;
    const int readerProcesses = int(std::min<uint32_t>(options.receivers, 1 + options.receivers / 1000));

    // The page processes first, so that they hold none of the plain clients.
    PageShared *pages = mapPageShared(pageProcesses);
    stopReceiversOnSignal();
    for (int p = 0; p < pageProcesses; ++p) {
        const uint32_t count = options.pages / uint32_t(pageProcesses) + (uint32_t(p) < options.pages % uint32_t(pageProcesses));
        if (startPageProcess(options, pages, p, count) < 0)
            return fail("fork");
    }

    // Laid out as readers, stream, talker, filler.
    uint64_t reconnects = 0;
    const std::vector<int> fds = connectAll(options, size_t(options.receivers) + 3, deadline, reconnects);
    if (fds.empty())
        return fail("connect_timeout");
    std::vector<Connection> connections;
    for (int fd : fds)
        connections.push_back(Connection::plain(fd));
    SharedState *readers = SharedState::map(readerProcesses);
    readers->phase.store(Phase::Run, std::memory_order_release);
    int notifyPipe[2];
    if (pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return fail("pipe");
    size_t first = 0;
    for (int p = 0; p < readerProcesses; ++p) {
        const uint32_t count = options.receivers / uint32_t(readerProcesses) +
                               (uint32_t(p) < options.receivers % uint32_t(readerProcesses));
        const ReceiverShare share{p, first, count, {}, 0, kDrainBytes};
        if (startReceiverProcess(options, readers, share, connections, notifyPipe, 0, 1) < 0)
            return fail("fork");
        first += count;
    }
    close(notifyPipe[1]);
    for (uint32_t r = 0; r < options.receivers; ++r)
        connections[r].drop();  // the receiver processes' now
    const size_t base = options.receivers;
    Stream stream(fds[base], options.streamRate);
    Talker talker(fds[base + 1], kTalkInterval);
    const int filler = fds[base + 2];
    const ProcessProbe hub(options.hubPid);
    std::atomic<bool> talkerStop{false};
    const auto talkUntilStopped = [&] {
        talkerStop.store(false);
        return std::thread([&] { talker.talk(int64_t(options.timeout * 1e9), &talkerStop); });
    };

    // Quiet: the readers' rate, and the talker's echo, without a storm.
    stream.start();
    std::thread talking = talkUntilStopped();
    sleepNs(kWarmUp);
    const uint64_t quietBefore = readerBytes(readers, readerProcesses);
    const int64_t quietStart = nowNs();
    sleepNs(int64_t(options.seconds * 1e9));
    const uint64_t quietBytes = readerBytes(readers, readerProcesses) - quietBefore;
    const double quietSeconds = double(nowNs() - quietStart) / 1e9;
    stream.stop();
    talkerStop.store(true);
    talking.join();
    talker.awaitEchoes(kEchoTimeout);
    const size_t quietEchoes = talker.latencies().size();
    if (talker.cut())
        return fail("talker_cut");
    sleepNs(kSettle);

    // Join: every page notes where the room is.
    const int64_t joinStart = nowNs();
    pages->round.store(PageRound::Join, std::memory_order_release);
    PageTotals totals;
    while ((totals = pageTotals(pages, pageProcesses)).joined + totals.joinFailed < options.pages) {
        if (nowNs() > deadline)
            return fail("join_timeout");
        sleepNs(5 * kMs);
    }
    const double joinSeconds = double(nowNs() - joinStart) / 1e9;
    if (totals.joinFailed) {
        std::fprintf(stderr, "storm: %u pages could not join: %s\n", totals.joinFailed, totals.error.c_str());
        return fail("join_failed");
    }

    // Behind: what the pages miss.
    if (!fill(filler, options.behind, deadline))
        return fail("fill_echo_lost");
    sleepNs(kSettle);

    // The storm.
    const long long rssBefore = hub.residentBytes();
    long long rssPeak = rssBefore;
    stream.start();
    talking = talkUntilStopped();
    const uint64_t stormBefore = readerBytes(readers, readerProcesses);
    const int64_t stormStart = nowNs();
    pages->round.store(PageRound::Storm, std::memory_order_release);
    bool timedOut = false;
    std::vector<char> sink(kDrainBytes);
    while ((totals = pageTotals(pages, pageProcesses)).settled() < options.pages) {
        if (nowNs() > deadline) {
            timedOut = true;
            break;
        }
        rssPeak = std::max(rssPeak, hub.residentBytes());
        drain(filler, sink);
        sleepNs(kSample);
    }
    const int64_t stormEnd = totals.live ? std::max(totals.lastLiveNs, stormStart + 1) : nowNs();
    const uint64_t stormBytes = readerBytes(readers, readerProcesses) - stormBefore;
    const double stormSeconds = double(nowNs() - stormStart) / 1e9;
    const double liveSeconds = double(stormEnd - stormStart) / 1e9;
    const double upgradeSeconds = double(std::max(totals.lastUpgradeNs, stormStart) - stormStart) / 1e9;
    stream.stop();
    talkerStop.store(true);
    talking.join();
    talker.awaitEchoes(kEchoTimeout);
    const long long hwm = hub.peakResidentBytes();
    // What the pages saw once every one had settled, cuts of live pages
    // among them, is read after the talker's last echo.
    totals = pageTotals(pages, pageProcesses);
    pages->round.store(PageRound::Stop, std::memory_order_release);
    const uint32_t cutReaders = readersCut(readers, readerProcesses);
    stopReceiverProcesses();
    stopPageProcesses();

    const std::vector<int64_t> &all = talker.latencies();
    std::vector<int64_t> quiet(all.begin(), all.begin() + long(quietEchoes)), storm(all.begin() + long(quietEchoes), all.end());
    std::sort(quiet.begin(), quiet.end());
    std::sort(storm.begin(), storm.end());
    const uint64_t talkerLost = talker.sent() - all.size();
    const double quietRate = double(quietBytes) / quietSeconds, stormRate = double(stormBytes) / stormSeconds;
    const double replayPerS = liveSeconds > 0 ? double(totals.replayed) / liveSeconds : 0;
    const char *error = totals.broken     ? "broken_replay"
                        : talker.cut()    ? "talker_cut"
                        : timedOut        ? "timeout"
                        : totals.live == 0 ? "none_resumed"
                                           : nullptr;
    std::printf("result mode=storm ok=%d%s%s pages=%u behind=%llu readers=%u stream_rate=%.0f resumed=%u "
                "not_resumed=%u broken=%u cut_live=%u join_s=%.3f upgraded_s=%.3f live_s=%.3f replayed=%llu "
                "replay_per_s=%.0f talker_p50_ms=%.2f talker_p99_ms=%.2f talker_max_ms=%.2f talker_lost=%llu "
                "quiet_p50_ms=%.2f quiet_p99_ms=%.2f reader_quiet_bps=%.0f reader_storm_bps=%.0f "
                "reader_ratio=%.3f readers_cut=%u hub_rss_before_mib=%.1f hub_rss_peak_mib=%.1f hub_hwm_mib=%.1f\n",
                error ? 0 : 1, error ? " error=" : "", error ? error : "", options.pages,
                static_cast<unsigned long long>(options.behind), options.receivers, options.streamRate, totals.live,
                totals.notResumed, totals.broken, totals.cutLive, joinSeconds, upgradeSeconds, liveSeconds,
                static_cast<unsigned long long>(totals.replayed), replayPerS, quantile(storm, 0.5, 1e6),
                quantile(storm, 0.99, 1e6), quantile(storm, 1.0, 1e6), static_cast<unsigned long long>(talkerLost),
                quantile(quiet, 0.5, 1e6), quantile(quiet, 0.99, 1e6), quietRate, stormRate,
                quietRate > 0 ? stormRate / quietRate : 0, cutReaders, mib(rssBefore), mib(rssPeak), mib(hwm));
    std::fprintf(stderr,
                 "storm: %u of %u pages resumed, %llu behind each, all live %.2f s after the storm began (every "
                 "101 by %.2f s); %.0f replay deliveries/s; talker p50 %.1f ms, p99 %.1f ms (quiet: %.1f, %.1f); "
                 "readers %.0f%% of their quiet rate; hub RSS %.0f MiB before, %.0f MiB peak; %u not resumed, "
                 "%u broken, %u cut once live%s%s\n",
                 totals.live, options.pages, static_cast<unsigned long long>(options.behind), liveSeconds,
                 upgradeSeconds, replayPerS, quantile(storm, 0.5, 1e6), quantile(storm, 0.99, 1e6),
                 quantile(quiet, 0.5, 1e6), quantile(quiet, 0.99, 1e6),
                 quietRate > 0 ? 100 * stormRate / quietRate : 0, mib(rssBefore), mib(rssPeak), totals.notResumed,
                 totals.broken, totals.cutLive, totals.error.empty() ? "" : "; first failure: ", totals.error.c_str());
    std::fflush(stdout);
    return error ? 1 : 0;
}
