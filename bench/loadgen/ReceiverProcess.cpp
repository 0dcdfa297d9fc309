/*
 * Forks processes that each read a share of already connected sockets and publish running totals
 * in their shared slot. The child closes the descriptors of other shares and enters
 * ReceiverLoop::run(), which never returns. Each turn of the loop pumps the client set, publishes
 * the sync counts, waits on epoll and passes the ready events to readReady(), which turns bytes
 * into message progress and wakes the controller through the pipe. The parent records each child's
 * pid, and the functions that stop or check the children work from that list.
 */
#include "ReceiverProcess.h"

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
#include <cerrno>

namespace {

// At file scope so that the signal handler, which is passed only the signal number, can reach it.
std::vector<pid_t> receiverPids;

// One receiver process: reads its receivers until the controller goes away.
class ReceiverLoop {
public:
    ReceiverLoop(const Options &options, SharedState *shared, ReceiverShare share, const std::vector<int> &fds,
                 int notifyFd, uint64_t messages, uint64_t ahead)
        : shared_(shared), slot_(shared->slots[share.process]), clients_(options, share.count, ClientSet::Opening::Adopt, share.ports),
          payload_(options), progress_(share.count, messages, payload_, ahead), messages_(messages),
          expectedBytes_(payload_.bytes(messages)), notifyFd_(notifyFd),
          hardEnd_(nowNs() + int64_t((options.timeout + 10) * 1e9))
    {
        for (uint32_t i = 0; i < share.count; ++i)
            clients_.adopt(i, fds[share.first + i], nowNs());
    }

    [[noreturn]] void run(pid_t parent)
    {
        std::vector<epoll_event> events(1024);
        int64_t nextCheck = 0;
        bool toldSynced = false;
        for (;;) {
            const int64_t now = nowNs();
            // At most every 100 ms, to spare system calls. getppid() changes once the parent has
            // died and this process has been adopted by another.
            if (now >= nextCheck) {
                nextCheck = now + 100 * kMs;
                if (now > hardEnd_ || getppid() != parent)
                    _exit(3);
            }
            const Phase phase = shared_->phase.load(std::memory_order_acquire);
            clients_.pump(now);
            if (phase == Phase::Syncing)
                clients_.reapGhosts(now);
            slot_.synced.store(clients_.synced(), std::memory_order_relaxed);
            slot_.reconnects.store(clients_.reconnects(), std::memory_order_relaxed);
            // Sent once, even if the synced count changes again later.
            if (!toldSynced && clients_.synced() == clients_.size()) {
                toldSynced = true;
                wakeController(notifyFd_);
            }
            // The short wait outside Run keeps pump() and reapGhosts() turning while no socket is
            // ready. An interrupted wait returns -1, for which readReady() visits no events.
            const int ready = epoll_wait(clients_.epollFd(), events.data(), int(events.size()),
                                         phase == Phase::Run ? 100 : 10);
            readReady(events, ready, phase);
        }
    }

private:
    void readReady(const std::vector<epoll_event> &events, int ready, Phase phase)
    {
        bool grew = false;
        int64_t grewNs = 0;
        for (int e = 0; e < ready; ++e) {
            const uint32_t i = uint32_t(events[size_t(e)].data.u64);
            Client &client = clients_[i];
            if (client.state == Client::State::Connecting) {
                clients_.onConnectEvent(i, nowNs());
                continue;
            }
            if (client.state != Client::State::Up)
                continue;
            const ssize_t got = recv(client.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                // The phase is read again because the argument dates from before the epoll wait,
                // and the run may have started since. During the run a closed connection is a
                // loss; before it, the client is merely reset.
                if (shared_->phase.load(std::memory_order_acquire) == Phase::Run) {
                    clients_.kill(i);
                    slot_.lost.fetch_add(1, std::memory_order_relaxed);
                    wakeController(notifyFd_);
                } else {
                    clients_.reset(i, nowNs());
                }
                continue;
            }
            const size_t sync = countSyncBytes(buffer_.data(), size_t(got));
            // One read may hold sync and data bytes together, so the data part is still counted
            // below.
            if (sync)
                clients_.markSynced(i);
            const uint64_t data = uint64_t(got) - sync;
            if (!data)
                continue;
            if (phase == Phase::Run)
                ++reads_;
            const uint64_t before = client.data;
            client.data += data;
            total_ += data;
            // Adds only what this read put beyond the expected total. With 1000 expected, going
            // from 980 to 1030 adds 30, and from 1030 to 1050 adds 20.
            if (client.data > expectedBytes_)
                extra_ += client.data - std::max(before, expectedBytes_);
            if (progress_.add(before, client.data)) {
                grew = true;
                grewNs = nowNs();
            }
        }
        slot_.data.store(total_, std::memory_order_relaxed);
        slot_.reads.store(reads_, std::memory_order_relaxed);
        slot_.extra.store(extra_, std::memory_order_relaxed);
        if (progress_.overrun())
            slot_.overrun.store(1, std::memory_order_relaxed);
        if (grew) {
            // Stored before minMessages, whose sequentially consistent store also releases it: a
            // reader that acquires the new count sees a time at least that recent.
            slot_.minNs.store(grewNs, std::memory_order_relaxed);
            slot_.minMessages.store(progress_.min(), std::memory_order_seq_cst);
            bool wake = progress_.min() == messages_;  // finished: always tell
            // The load comes first so that the shared word is written only when the controller
            // waits. If several processes see the flag, exchange() hands it to just one, which
            // sends the wake-up.
            if (shared_->waiting.load(std::memory_order_seq_cst) && shared_->waiting.exchange(0))
                wake = true;
            if (wake)
                wakeController(notifyFd_);
        }
    }

    SharedState *shared_;
    ReceiverSlot &slot_;
    ClientSet clients_;
    // Must stay declared before progress_, which keeps a reference to it, and expectedBytes_,
    // which is computed from it: members are initialized in declaration order.
    const Payload payload_;
    Progress progress_;
    const uint64_t messages_;
    const uint64_t expectedBytes_;  // data bytes each receiver must get
    const int notifyFd_;
    const int64_t hardEnd_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(kReadBytes);
    uint64_t total_ = 0;
    uint64_t reads_ = 0;
    uint64_t extra_ = 0;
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
                           const std::vector<int> &fds, const int notifyPipe[2], uint64_t messages, uint64_t ahead)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0)
            receiverPids.push_back(pid);
        return pid;
    }
    close(notifyPipe[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl(). This check catches one that
    // died between fork() and that call.
    if (getppid() != parent)
        _exit(1);
    // Keep only this process's sockets: a stray duplicate would keep a
    // connection open after its owner closed it.
    for (size_t j = 0; j < fds.size(); ++j) {
        if (j < share.first || j >= share.first + share.count)
            close(fds[j]);
    }
    ReceiverLoop(options, shared, share, fds, notifyPipe[1], messages, ahead).run(parent);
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
    // All are signalled before the first wait, so they end in parallel. Clearing the list makes a
    // second call do nothing.
    for (pid_t pid : receiverPids)
        kill(pid, SIGKILL);
    for (pid_t pid : receiverPids)
        waitpid(pid, nullptr, 0);
    receiverPids.clear();
}

void stopReceiversOnSignal()
{
    signal(SIGINT, killReceiversAndExit);
    signal(SIGTERM, killReceiversAndExit);
}
