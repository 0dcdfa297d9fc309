/*
 * Measures how fast the hub passes one sender's messages on to many receivers. run() goes through
 * fixed stages: open the connections, hand the receivers to child processes, send sync chunks
 * until each receiver has seen one, time the data, and last wait for the sender's own echo. Only
 * the sender stays in this process; the children report through shared counters, which pace the
 * sending and show when the data is complete. Sending goes through out_, which remembers a
 * half-written chunk across calls. The first stage to fail records its reason and the later ones
 * are not run.
 */
#include "Fanout.h"

#include "AcceptQueue.h"
#include "Clock.h"
#include "ProcessProbe.h"
#include "ReceiverProcesses.h"
#include "WebSocket.h"

#include <openssl/rand.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr int kStepTimeoutMs = 5000;  // each connect, each handshake
constexpr int kAttempts = 3;          // per connection, before the run fails
// Sync chunks are spaced out so that a slow start does not pile them up in the hub.
constexpr int64_t kSyncEvery = 50 * kMs;
// Tags stored with the epoll entries, to tell the sender's socket from the children's wake-up
// descriptor.
constexpr uint64_t kSenderEvent = 0, kWakeEvent = 1;

}  // namespace

Fanout::Fanout(const BenchOptions &options)
    : options_(options), address_(hubAddress(options.host, options.port)), message_(options.size, 'x'),
      sync_("S"), buffer_(new char[kReadBytes])
{
    // Left null for plain TCP, which openConnection takes as a request for no TLS.
    if (options.tls)
        tls_ = std::make_unique<ClientTls>();
    if (options.ws) {
        // Any mask will do (the fixed one, should RAND_bytes fail); one
        // serves every frame, so that each is built once.
        uint8_t mask[4] = {0x5a, 0xc3, 0x17, 0x8e};
        RAND_bytes(mask, sizeof mask);
        // From here on message_ holds a whole frame and is longer than options_.size, so byte
        // counts of payload must use options_.size.
        message_ = websocket::clientFrame(message_, mask);
        sync_ = websocket::clientFrame(sync_, mask);
    }
}

Fanout::~Fanout()
{
    stopReceiverProcesses(pids_);
    if (epoll_ >= 0)
        close(epoll_);
}

int Fanout::run()
{
    // The && chain keeps the order and stops at the first failure. Each stage relies on the ones
    // before it.
    const bool ok = openConnections() && startReceivers() && sync() && measure() && awaitOwnCopy();
    const char *transport = options_.ws ? (options_.tls ? "WebSocket over TLS" : "WebSocket")
                                        : (options_.tls ? "TLS" : "plain");
    // The summary goes to stderr, on failure too; stdout carries just the result line, so a script
    // can read it alone.
    std::fprintf(stderr,
                 "trelvana_tlsfanout: %u receivers (%s) over %d process(es), %" PRIu64 " x %u bytes, window %u: "
                 "open %.2f s, sync %.2f s (%" PRIu64 " rounds), run %.3f s%s%s\n",
                 options_.receivers, transport, options_.procs, options_.count, options_.size,
                 options_.window, openSeconds_, syncSeconds_, syncRounds_, elapsed_, ok ? "" : "; failed: ",
                 error_.c_str());
    if (!ok)
        return 1;
    const double deliveries = double(options_.receivers) * double(options_.count);
    // Printed as nan unless measure() stored a CPU time, which it does only with --hub-pid.
    char cpu[32] = "nan";
    if (hubCpuUs_ >= 0)
        std::snprintf(cpu, sizeof cpu, "%.4f", hubCpuUs_ / deliveries);
    // With the defaults there are 100 * 1000 = 100000 deliveries; a run of 0.5 s prints 200000 per
    // second.
    std::printf("deliveries_per_s=%.0f hub_cpu_us_per_delivery=%s elapsed_s=%.6f\n", deliveries / elapsed_, cpu,
                elapsed_);
    return 0;
}

bool Fanout::openConnections()
{
    const int64_t start = nowNs(), deadline = start + int64_t(options_.timeout * 1e9);
    AcceptQueue queue(options_.host, options_.port);
    const std::string hostHeader = options_.host + ":" + std::to_string(options_.port);
    receivers_.reserve(options_.receivers);
    // Runs to receivers inclusive: with 100 receivers, 0 to 99 are receivers and number 100 is the
    // sender.
    for (uint32_t i = 0; i <= options_.receivers; ++i) {
        Connection connection;
        std::string why;
        for (int attempt = 0; attempt < kAttempts && connection.fd < 0; ++attempt) {
            // One connect at a time, and only while the listener's accept
            // queue has room: past it the kernel drops SYNs (or answers
            // with cookies), which costs a 1 s retransmission or a
            // connection the hub never sees. A TLS handshake waits for the
            // hub anyway; a plain connect does not.
            uint32_t queued = 0, limit = 0;
            // Waits while at most one place is left: with a limit of 128, from 127 queued on. The
            // floor of 2 lets an empty queue through even when the limit is 0 or 1. If the queue
            // cannot be read, the connect goes ahead.
            while (queue.read(queued, limit) && queued + 1 >= std::max<uint32_t>(limit, 2)) {
                if (nowNs() > deadline)
                    return fail("the hub's accept queue stayed full");
                usleep(200);
            }
            // A pause before each retry, not before the first attempt.
            if (attempt)
                usleep(50 * 1000);
            if (nowNs() > deadline)
                return fail("set-up timed out after " + std::to_string(i) + " connections");
            connection = openConnection(address_, tls_.get(), nullptr, kStepTimeoutMs, why);
            // A failed upgrade drops the connection, so fd is -1 again and the attempt loop sees
            // it like a failed connect.
            if (connection.fd >= 0 && options_.ws && !upgradeToWebSocket(connection, hostHeader, why))
                connection.drop();
        }
        if (connection.fd < 0)
            return fail("connection " + std::to_string(i) + ": " + why);
        // Not before this point: the handshake and the upgrade rely on blocking calls.
        connection.setNonBlocking();
        if (i < options_.receivers)
            receivers_.push_back(connection);
        else
            sender_ = connection;
    }
    openSeconds_ = double(nowNs() - start) / 1e9;
    return true;
}

bool Fanout::startReceivers()
{
    shared_ = SharedCounters::map(options_.procs);
    // Payload only, without frame heads: 1000 messages of 64 bytes are 64000 bytes for each
    // receiver.
    const uint64_t dataPerReceiver = options_.count * options_.size;
    pids_ = startReceiverProcesses(receivers_, sender_, shared_, dataPerReceiver, options_.ws,
                                   2 * options_.timeout + 10);
    if (pids_.empty())
        return fail("fork failed");
    // The receivers are their processes' now.
    for (Connection &receiver : receivers_)
        receiver.drop();
    // Drops the stale handles too; this process must not use those connections any more.
    receivers_.clear();

    // Created after the receiver processes were started, so they do not inherit it.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSenderEvent;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, sender_.fd, &event);
    event.data.u64 = kWakeEvent;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_->wakeFd, &event);
    return true;
}

// An open connection does not show that the hub already forwards to it. Data sent too early would
// be missed and the byte count never completed, so timing waits until each receiver has seen a
// sync chunk.
bool Fanout::sync()
{
    const int64_t start = nowNs(), deadline = start + int64_t(options_.timeout * 1e9);
    // Zero makes the first chunk due at once.
    int64_t next = 0;
    while (shared_->synced() < options_.receivers) {
        const int64_t now = nowNs();
        if (now > deadline)
            return fail("sync timed out: " + std::to_string(shared_->synced()) + " of " +
                        std::to_string(options_.receivers) + " receivers saw a sync chunk");
        if (!healthy() || !drainSender())
            return false;
        // A new chunk starts only after the previous one has left in full; otherwise two would be
        // mixed in the stream.
        if (!out_.active() && now >= next) {
            out_ = Outgoing{sync_.data(), sync_.size(), 0};
            next = now + kSyncEvery;
            ++syncRounds_;
        }
        if (out_.active()) {
            const Connection::Io io = pushOut();
            if (io == Connection::Io::Closed)
                return fail("the hub closed the sender");
        }
        // Wakes at least every 5 ms, since the synced count has to be polled.
        wait(out_.active(), 5);
    }
    syncSeconds_ = double(nowNs() - start) / 1e9;
    return true;
}

bool Fanout::measure()
{
    const uint64_t n = options_.receivers, b = options_.size, w = options_.window, m = options_.count;
    // The defaults give 100 * 1000 * 64 = 6400000 bytes over all receivers.
    const uint64_t expected = n * m * b;
    const ProcessProbe hub(options_.hubPid);
    const double cpuBefore = options_.hubPid ? hub.cpuSeconds() : -1;
    const int64_t start = nowNs(), deadline = start + int64_t(options_.timeout * 1e9);
    uint64_t sent = 0;
    for (;;) {
        if (nowNs() > deadline)
            return fail("timed out: " + std::to_string(shared_->data()) + " of " + std::to_string(expected) +
                        " data bytes arrived");
        if (!healthy() || !drainSender())
            return false;
        uint64_t arrived = shared_->data();
        if (arrived >= expected)
            break;
        bool blocked = false;
        // With W = 16, N = 100 and B = 64, sixteen messages go out freely. The seventeenth waits
        // for (16 + 1 - 16) * 64 * 100 = 6400 bytes, one message per receiver on average; one slow
        // receiver can be further behind.
        while (sent < m) {
            if (!out_.active()) {
                // Message number sent + 1 may go once the receivers hold
                // sent + 1 - W messages each, on average, counted in bytes.
                if (sent + 1 > w && arrived < (sent + 1 - w) * b * n)
                    break;
                out_ = Outgoing{message_.data(), message_.size(), 0};
            }
            const Connection::Io io = pushOut();
            if (io == Connection::Io::Closed)
                return fail("the hub closed the sender");
            if (io == Connection::Io::Blocked) {
                blocked = true;
                break;
            }
            ++sent;
            // Read again after each message, so the window can open while this loop is still
            // sending.
            arrived = shared_->data();
        }
        // The socket is full, so writability is what to wait for; the unsent rest stays in out_.
        if (blocked) {
            wait(true, 10);
            continue;
        }
        // Sleep only if nothing arrived since we last looked; a receiver
        // process that counts more after this store wakes us.
        shared_->waiting.store(1, std::memory_order_seq_cst);
        // The flag is set first and the count read after it. The other way round, bytes counted in
        // between would wake nobody and the sender would sleep out its timeout.
        if (shared_->data() != arrived) {
            shared_->waiting.store(0, std::memory_order_relaxed);
            continue;
        }
        // The 10 ms limit also brings the loop back to the deadline and health checks when nothing
        // arrives.
        wait(false, 10);
        shared_->waiting.store(0, std::memory_order_relaxed);
    }
    // A receiver process stores when its last byte came before it counts
    // that byte, so the time is visible once the count is complete.
    const int64_t end = shared_->doneNs();
    // Taken when this loop notices the end, so it may include a little hub time after the last
    // delivery.
    if (options_.hubPid)
        hubCpuUs_ = (hub.cpuSeconds() - cpuBefore) * 1e6;
    if (options_.hubPid && cpuBefore < 0)
        return fail("cannot read /proc/" + std::to_string(options_.hubPid) + "/stat");
    if (end <= start)
        return fail("a receiver process did not record when its data was complete");
    if (shared_->anyOverrun())
        return fail("a receiver got more data than was sent");
    // Ends at the receivers' recorded time, not when this process noticed it, which could be up to
    // a sleep later.
    elapsed_ = double(end - start) / 1e9;
    return true;
}

// Runs after elapsed_ is fixed, with a deadline of its own, so waiting for the echo does not
// change the result.
bool Fanout::awaitOwnCopy()
{
    if (options_.excludesSender)
        return true;
    const uint64_t expected = options_.count * options_.size;
    const int64_t deadline = nowNs() + int64_t(options_.timeout * 1e9);
    while (ownCopy_ < expected) {
        if (nowNs() > deadline)
            return fail("the sender got " + std::to_string(ownCopy_) + " of the " + std::to_string(expected) +
                        " bytes it sent back (use --excludes-sender for a hub that does not echo)");
        if (!drainSender())
            return false;
        wait(false, 10);
    }
    return true;
}

bool Fanout::drainSender()
{
    // Counted like a receiver's: every 'S' comes before the first data byte.
    const auto count = [this](const char *bytes, size_t n) {
        // Once data has begun no sync can follow, so later pieces are counted whole without a
        // scan.
        if (senderSawData_) {
            ownCopy_ += n;
            return;
        }
        // A piece may hold the last syncs and the first data: "SSxxx" has n = 5 and syncs = 2,
        // which adds 3 bytes. A piece of syncs alone adds nothing.
        const size_t syncs = size_t(std::count(bytes, bytes + n, 'S'));
        if (syncs < n) {
            senderSawData_ = true;
            ownCopy_ += n - syncs;
        }
    };
    // The callback cannot stop drain(), so a bad frame is noted here and reported afterwards.
    bool refused = false;
    // Reads until the socket would block. With TLS, bytes may already sit inside the SSL object,
    // where epoll cannot see them; stopping early could leave them there without an event.
    const Connection::Io io = sender_.drain(buffer_.get(), kReadBytes, [&](const char *bytes, size_t n) {
        if (!options_.ws)
            count(bytes, n);
        else if (!senderFrames_.feed(bytes, n, count))
            refused = true;
    });
    // Tested before Closed, so a bad frame is named as the cause even if the hub then hung up.
    if (refused)
        return fail("the sender got " + senderFrames_.error());
    if (io == Connection::Io::Closed)
        return fail("the hub closed the sender");
    return true;
}

Connection::Io Fanout::pushOut()
{
    while (out_.offset < out_.size) {
        size_t done = 0;
        const Connection::Io io = sender_.write(out_.bytes + out_.offset, out_.size - out_.offset, done);
        // The offset stays as it is, so the next call repeats the write with the same pointer and
        // length, as TLS demands.
        if (io != Connection::Io::Progress)
            return io;
        out_.offset += done;
    }
    out_ = Outgoing{};
    return Connection::Io::Progress;
}

void Fanout::wait(bool wantOut, int ms)
{
    // EPOLLOUT is on only while output is pending: an idle socket is nearly always writable and
    // would end each wait at once. outArmed_ saves the system call when nothing changes.
    if (wantOut != outArmed_) {
        epoll_event event{};
        event.events = uint32_t(EPOLLIN) | (wantOut ? uint32_t(EPOLLOUT) : 0u);
        event.data.u64 = kSenderEvent;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, sender_.fd, &event);
        outArmed_ = wantOut;
    }
    epoll_event events[2];
    const int ready = epoll_wait(epoll_, events, 2, ms);
    // Sender events need no handling here, as the callers' loops drain and write on their next
    // round. On a timeout or an error, ready is 0 or -1 and the loop is skipped.
    for (int e = 0; e < ready; ++e) {
        if (events[e].data.u64 == kWakeEvent) {
            // The wake-up must be read away, or the level-triggered epoll would report it again on
            // the next wait.
            uint64_t count = 0;
            const ssize_t got = read(shared_->wakeFd, &count, sizeof count);
            (void)got;
        }
    }
}

bool Fanout::healthy()
{
    // Asked before anyLost(), so the more exact reason is the one that gets recorded.
    if (const std::string why = shared_->frameError(); !why.empty())
        return fail("a receiver got " + why);
    if (shared_->anyLost())
        return fail("the hub closed a receiver");
    // A system call per process: looked at every 100 ms, not every message.
    const int64_t now = nowNs();
    if (now >= nextProcessCheck_) {
        nextProcessCheck_ = now + 100 * kMs;
        if (receiverProcessDied(pids_))
            return fail("a receiver process died");
    }
    return true;
}

bool Fanout::fail(std::string why)
{
    // Keeps the first reason, the one nearest the cause. The result is false in either case, so
    // callers can return it directly.
    if (error_.empty())
        error_ = std::move(why);
    return false;
}
