#include "ReceiverProcess.h"

#include "ChildProcesses.h"
#include "ClientSet.h"
#include "Clock.h"
#include "Payload.h"
#include "Progress.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr uint64_t kBurst = 64 * 1024;
constexpr int64_t kSlowTick = 5 * kMs;

// At file scope so that the signal handler, which is passed only the signal number, can reach it.
std::vector<pid_t> receiverPids;

// One receiver process: reads its receivers until the controller goes away.
class ReceiverLoop {
public:
    ReceiverLoop(const Options &options, SharedState *shared, ReceiverShare share,
                 const std::vector<Connection> &connections, int notifyFd, uint64_t messages, uint64_t ahead)
        : shared_(shared), slot_(shared->slots[share.process]), clients_(options, share.count, ClientSet::Opening::Adopt, share.ports),
          payload_(options), progress_(share.count, messages, payload_, ahead), messages_(messages),
          expectedBytes_(payload_.bytes(messages)), rate_(share.rate), paceOnAverage_(options.paceOnAverage),
          notifyFd_(notifyFd),
          hardEnd_(nowNs() + int64_t((options.timeout + 10) * 1e9)), buffer_(share.readBytes)
    {
        for (uint32_t i = 0; i < share.count; ++i)
            clients_.adopt(i, connections[share.first + i], nowNs());
        credit_.resize(rate_ ? share.count : 0);
    }

    [[noreturn]] void run(pid_t parent)
    {
        std::vector<epoll_event> events(1024);
        int64_t nextCheck = 0;
        bool toldSynced = false;
        for (;;) {
            const int64_t now = nowNs();
            if (now >= nextCheck) {
                nextCheck = now + 100 * kMs;
                if (now > hardEnd_ || getppid() != parent)
                    _exit(3);
            }
            const Phase phase = shared_->phase.load(std::memory_order_acquire);
            if (rate_) {
                readPaced(now, phase);
                continue;
            }
            clients_.pump(now);
            if (phase == Phase::Syncing)
                clients_.reapGhosts(now);
            slot_.synced.store(clients_.synced(), std::memory_order_relaxed);
            slot_.reconnects.store(clients_.reconnects(), std::memory_order_relaxed);
            if (!toldSynced && clients_.synced() == clients_.size()) {
                toldSynced = true;
                wakeController(notifyFd_);
            }
            const int ready = epoll_wait(clients_.epollFd(), events.data(), int(events.size()),
                                         phase == Phase::Run ? 100 : 10);
            readReady(events, ready, phase);
        }
    }

private:
    void readReady(const std::vector<epoll_event> &events, int ready, Phase phase)
    {
        for (int e = 0; e < ready; ++e) {
            const uint32_t i = uint32_t(events[size_t(e)].data.u64);
            Client &client = clients_[i];
            if (client.state == Client::State::Connecting) {
                clients_.onConnectEvent(i, nowNs());
                continue;
            }
            if (client.state != Client::State::Up)
                continue;
            // TLS may hold whole records the socket will not signal again;
            // a partial one waits for the socket.
            uint64_t bytes = 0;
            while (take(i, buffer_.size(), phase, bytes) && client.state == Client::State::Up &&
                   client.connection.buffered()) {
            }
        }
        publish();
    }

    // Slow readers (--reader-rate) read as a client busy with what it read
    // does: now and then, taking a lot at once, rather than a trickle. Each
    // earns `rate` bytes a second of credit, reads once it may take kBurst
    // bytes, and saves up no more than a read's worth while it waits for
    // data, so it is paced on average.
    void readPaced(int64_t tickStart, Phase phase)
    {
        const uint64_t earned = rate_ * uint64_t(tickStart - lastTick_) / 1000000000;
        lastTick_ = tickStart;
        for (uint32_t i = 0; i < clients_.size(); ++i) {
            uint64_t &mine = credit_[i];
            mine = std::min<uint64_t>(buffer_.size(), mine + earned);
            uint64_t bytes = 0;
            if (clients_[i].state == Client::State::Up && mine >= kBurst && take(i, size_t(mine), phase, bytes))
                mine -= bytes;
        }
        publish();
        const int64_t rest = kSlowTick - (nowNs() - tickStart);
        if (rest > 0) {
            const timespec pause{0, long(rest)};
            nanosleep(&pause, nullptr);
        }
    }

    // One read of receiver i, at most `most` bytes, `bytes` of them read;
    // false if nothing could be read.
    bool take(uint32_t i, size_t most, Phase phase, uint64_t &bytes)
    {
        Client &client = clients_[i];
        size_t got = 0;
        const Connection::Io io = client.connection.read(buffer_.data(), most, got);
        bytes = got;
        if (io == Connection::Io::Blocked)
            return false;
        if (io == Connection::Io::Closed) {
            if (!client.connection.refused.empty() && !toldRefused_) {
                toldRefused_ = true;
                std::fprintf(stderr, "trelvana_loadgen: a receiver got %s\n", client.connection.refused.c_str());
            }
            if (shared_->phase.load(std::memory_order_acquire) == Phase::Run) {
                clients_.kill(i);
                slot_.lost.fetch_add(1, std::memory_order_relaxed);
                wakeController(notifyFd_);
            } else {
                clients_.reset(i, nowNs());
            }
            return false;
        }
        const size_t sync = countSyncBytes(buffer_.data(), got);
        if (sync)
            clients_.markSynced(i);
        const uint64_t data = uint64_t(got) - sync;
        if (!data)
            return true;
        if (phase == Phase::Run)
            ++reads_;
        const uint64_t before = client.data;
        client.data += data;
        total_ += data;
        // At once, not when the batch of ready receivers is through: the
        // window paced on the average opens with every byte, and a controller
        // woken meanwhile (by its own sockets) must see it. Published a batch
        // late, the window stays shut while the hub sits idle, and the hub
        // then reads the sender's messages in more, smaller pieces (each read
        // fans out to every receiver: its CPU per delivery rises with them).
        slot_.data.store(total_, std::memory_order_relaxed);
        if (client.data > expectedBytes_)
            extra_ += client.data - std::max(before, expectedBytes_);
        if (progress_.add(before, client.data)) {
            grew_ = true;
            grewNs_ = nowNs();
        }
        return true;
    }

    void publish()
    {
        slot_.reads.store(reads_, std::memory_order_relaxed);
        slot_.extra.store(extra_, std::memory_order_relaxed);
        if (progress_.overrun())
            slot_.overrun.store(1, std::memory_order_relaxed);
        // Paced on the average, any byte moves the window; on the slowest,
        // only a message every receiver here has.
        const bool moved = paceOnAverage_ ? total_ != toldTotal_ : grew_;
        toldTotal_ = total_;
        if (grew_) {
            slot_.minNs.store(grewNs_, std::memory_order_relaxed);
            slot_.minMessages.store(progress_.min(), std::memory_order_seq_cst);
        }
        if (moved) {
            bool wake = grew_ && progress_.min() == messages_;  // finished: always tell
            if (shared_->waiting.load(std::memory_order_seq_cst) && shared_->waiting.exchange(0))
                wake = true;
            if (wake)
                wakeController(notifyFd_);
        }
        grew_ = false;
    }

    SharedState *shared_;
    ReceiverSlot &slot_;
    ClientSet clients_;
    const Payload payload_;
    Progress progress_;
    const uint64_t messages_;
    const uint64_t expectedBytes_;  // data bytes each receiver must get
    const uint64_t rate_;           // bytes a second per receiver; 0: all that arrives
    const bool paceOnAverage_;
    const int notifyFd_;
    const int64_t hardEnd_;
    std::vector<unsigned char> buffer_;
    std::vector<uint64_t> credit_;  // per receiver, when paced
    int64_t lastTick_ = nowNs();
    uint64_t total_ = 0;
    uint64_t toldTotal_ = 0;  // total_ when last published
    uint64_t reads_ = 0;
    uint64_t extra_ = 0;
    bool grew_ = false;
    int64_t grewNs_ = 0;
    bool toldRefused_ = false;
};

// Calls only kill() and _exit(), which are async-signal-safe. Status 130 is 128 + 2, the shell's
// convention for SIGINT, and is used for SIGTERM as well.
void killReceiversAndExit(int)
{
    for (pid_t pid : receiverPids)
        kill(pid, SIGKILL);
    _exit(130);
}

}  // namespace

pid_t startReceiverProcess(const Options &options, SharedState *shared, ReceiverShare share,
                           const std::vector<Connection> &connections, const int notifyPipe[2], uint64_t messages,
                           uint64_t ahead)
{
    const pid_t parent = getpid();
    if (const pid_t pid = forkChild(receiverPids); pid != 0)
        return pid;
    close(notifyPipe[0]);
    // Keep only this process's sockets: a stray duplicate would keep a
    // connection open after its owner closed it.
    for (size_t j = 0; j < connections.size(); ++j) {
        if (j < share.first || j >= share.first + share.count) {
            Connection other = connections[j];
            other.drop();
        }
    }
    ReceiverLoop(options, shared, share, connections, notifyPipe[1], messages, ahead).run(parent);
}

bool receiverProcessDied()
{
    for (pid_t pid : receiverPids) {
        int status = 0;
        // WNOHANG returns 0 for a running process. A dead one is reaped here, so one call reports
        // its death and later calls do not.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
    }
    return false;
}

void stopReceiverProcesses()
{
    killChildren(receiverPids);
}

void stopReceiversOnSignal()
{
    signal(SIGINT, killReceiversAndExit);
    signal(SIGTERM, killReceiversAndExit);
}
