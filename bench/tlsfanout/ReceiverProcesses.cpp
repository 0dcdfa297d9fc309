/*
 * Splits the receiver connections over forked processes and counts what reaches each of them. A
 * child keeps its share, drops its copies of the others and enters an epoll loop that ends only
 * with the process. What it reads goes to a counting callback, directly or through the frame
 * reader, and the sum is added to the child's slot before the sender is woken. The functions at
 * the end let the parent notice an early death, then kill and reap the children.
 */
#include "ReceiverProcesses.h"

#include "Clock.h"
#include "WebSocket.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr size_t kReadBytes = 64 * 1024;

struct Receiver {
    Connection connection;
    uint64_t data = 0;
    bool synced = false;
    bool sawData = false;  // no 'S' can follow (see the header)
    websocket::FrameReader frames{};  // used with a WebSocket only
};

class ReceiverLoop {
public:
    ReceiverLoop(std::vector<Receiver> receivers, FanoutSlot &slot, SharedCounters *shared,
                 uint64_t dataPerReceiver, bool webSocket, int64_t hardEnd)
        : receivers_(std::move(receivers)), slot_(slot), shared_(shared), dataPerReceiver_(dataPerReceiver),
          expected_(dataPerReceiver * receivers_.size()), webSocket_(webSocket), hardEnd_(hardEnd),
          buffer_(new char[kReadBytes])
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        // The event carries an index, not a pointer; it stays valid because receivers_ keeps its
        // size, dropped connections included.
        for (uint32_t i = 0; i < receivers_.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = i;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, receivers_[i].connection.fd, &event);
        }
    }

    [[noreturn]] void run(pid_t parent)
    {
        std::vector<epoll_event> events(1024);
        for (;;) {
            if (nowNs() > hardEnd_ || getppid() != parent)
                _exit(3);
            // The 100 ms limit keeps the deadline and parent checks above running on a silent hub.
            // A failed wait returns -1, and the loop below then does nothing.
            const int ready = epoll_wait(epoll_, events.data(), int(events.size()), 100);
            bool counted = false;
            for (int e = 0; e < ready; ++e)
                counted |= readReceiver(events[size_t(e)].data.u32);
            // One wake for the whole batch, after its counts are published.
            if (counted)
                shared_->wakeSender();
        }
    }

private:
    // True if data was counted.
    bool readReceiver(uint32_t i)
    {
        Receiver &receiver = receivers_[i];
        if (receiver.connection.fd < 0)
            return false;
        uint64_t added = 0;
        // What the receiver counts: the stream over plain TCP or TLS, the
        // frames' payload over a WebSocket.
        const auto count = [&](const char *bytes, size_t n) {
            if (receiver.sawData) {
                added += n;
                return;
            }
            // For "SSxxx", syncs is 2 and n is 5, so 3 bytes are data and scanning ends for this
            // receiver. A piece of nothing but 'S' adds no data and leaves scanning on.
            const size_t syncs = size_t(std::count(bytes, bytes + n, 'S'));
            if (syncs && !receiver.synced) {
                receiver.synced = true;
                slot_.synced.fetch_add(1, std::memory_order_relaxed);
            }
            if (syncs < n) {
                receiver.sawData = true;
                added += n - syncs;
            }
        };
        // Payload ahead of the refused frame is still counted. Later pieces of the same drain
        // reach feed() too, which goes on returning false and passes nothing to count().
        bool refused = false;
        const Connection::Io io = receiver.connection.drain(buffer_.get(), kReadBytes, [&](const char *bytes, size_t n) {
            if (!webSocket_)
                count(bytes, n);
            else if (!receiver.frames.feed(bytes, n, count))
                refused = true;
        });
        if (added) {
            receiver.data += added;
            total_ += added;
            if (receiver.data > dataPerReceiver_)
                slot_.overrun.store(1);
            // Before the count: whoever sees the last byte counted sees when.
            if (total_ >= expected_ && slot_.doneNs.load(std::memory_order_relaxed) == 0)
                slot_.doneNs.store(nowNs(), std::memory_order_release);
            // The store half of the exchange with `waiting`: it has to precede the load in
            // wakeSender(), or a sender going to sleep could miss this data.
            slot_.data.fetch_add(added, std::memory_order_seq_cst);
        }
        if (refused) {
            // Only the first refusal writes the text, and it does so before the releasing
            // increment, so a reader that sees badFrame set finds the text complete and
            // unchanging.
            if (slot_.badFrame.load() == 0)
                std::snprintf(slot_.frameError, sizeof slot_.frameError, "%s", receiver.frames.error().c_str());
            slot_.badFrame.fetch_add(1, std::memory_order_release);
        }
        if (refused || io == Connection::Io::Closed) {
            // Removed while the descriptor is still open: closing alone would leave the
            // registration in place as long as another process holds the same socket.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, receiver.connection.fd, nullptr);
            receiver.connection.drop();
            // A refused receiver is already in badFrame, so it is not reported as lost as well.
            if (!refused)
                slot_.lost.fetch_add(1);
        }
        return added != 0;
    }

    // Has to stay ahead of expected_, which is initialised from its size; the constructor's
    // parameter has been moved from by then.
    std::vector<Receiver> receivers_;
    FanoutSlot &slot_;
    SharedCounters *shared_;
    const uint64_t dataPerReceiver_;
    const uint64_t expected_;  // all its receivers together
    const bool webSocket_;
    const int64_t hardEnd_;
    std::unique_ptr<char[]> buffer_;
    uint64_t total_ = 0;
    int epoll_ = -1;
};

}  // namespace

std::vector<pid_t> startReceiverProcesses(const std::vector<Connection> &receivers, const Connection &sender,
                                          SharedCounters *shared, uint64_t dataPerReceiver, bool webSocket,
                                          double lifetimeSeconds)
{
    const pid_t parent = getpid();
    // Taken once before the forks, so the children share one deadline however long starting them
    // takes.
    const int64_t hardEnd = nowNs() + int64_t(lifetimeSeconds * 1e9);
    const size_t processes = size_t(shared->processes), n = receivers.size();
    std::vector<pid_t> pids;
    size_t first = 0;
    for (size_t p = 0; p < processes; ++p) {
        // The first n % processes children take one extra: 10 receivers over 4 processes give 3,
        // 3, 2, 2, starting at 0, 3, 6 and 8.
        const size_t count = n / processes + (p < n % processes ? 1 : 0);
        const pid_t pid = fork();
        if (pid < 0) {
            stopReceiverProcesses(pids);
            return {};
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)  // it died before prctl()
                _exit(3);
            // Only the owner holds a socket, so the hub sees it close when
            // its owner dies.
            std::vector<Receiver> own;
            for (size_t i = 0; i < n; ++i) {
                Connection copy = receivers[i];
                if (i >= first && i < first + count)
                    own.push_back(Receiver{copy});
                else
                    copy.drop();
            }
            Connection senderCopy = sender;
            senderCopy.drop();
            // run() does not return, so a child never goes on to the parent's code below.
            ReceiverLoop(std::move(own), shared->slots[p], shared, dataPerReceiver, webSocket, hardEnd).run(parent);
        }
        pids.push_back(pid);
        first += count;
    }
    return pids;
}

void stopReceiverProcesses(const std::vector<pid_t> &pids)
{
    // All are signalled before the first wait, so they die side by side. One that had already
    // exited is still unreaped, so its pid cannot have passed to another process.
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

bool receiverProcessDied(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        // With WNOHANG, waitid() also returns 0 when the child is still running; the zeroed si_pid
        // tells the two apart.
        siginfo_t info{};
        // WNOWAIT: left for stopReceiverProcesses() to reap.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
    }
    return false;
}
