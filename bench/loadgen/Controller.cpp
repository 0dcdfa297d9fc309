#include "Controller.h"

#include "Clock.h"
#include "ReceiverProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int64_t kSyncEvery = 250 * kMs;
constexpr int64_t kReapEvery = 50 * kMs;
// Client events carry a 32-bit index, so a value with all 64 bits set cannot be mistaken for one.
constexpr uint64_t kPipeEvent = ~uint64_t(0);
constexpr uint32_t kFirstSender = 1;

}  // namespace

Controller::Controller(const Options &options)
    : options_(options), door_(options), payload_(options), syncWire_(door_.wire(std::string(1, kSyncByte))),
      hub_(options.hubPids), broker_(options.brokerPid), hubCounters_(options.perfControl),
      mode_(options.holding() ? "hold" : options.latency ? "latency" : "throughput"),
      messagesPerSender_(options.holding() ? 0 : options.count),
      messages_(options.holding() ? 0 : uint64_t(options.senders) * options.count),
      expectedBytes_(payload_.bytes(messages_)),
      window_(options.latency ? 1 : uint64_t(options.window) * options.senders),
      ahead_(options.paceOnAverage ? messages_ : window_), processes_(options.procs),
      local_(size_t(options.senders) + 1), r0Progress_(1, messages_, payload_, ahead_),
      latencyWarmUp_(options.latency ? std::min<uint64_t>(10, options.count / 10) : 0), buffer_(kReadBytes)
{
    if (options.webSocket)
        payload_.frame([this](const std::string &message) { return door_.wire(message); });
    figures_.processes = processes_;
    figures_.messages = messages_;
    figures_.expectedBytes = expectedBytes_;
}

int Controller::run()
{
    shared_ = SharedState::map(processes_);
    if (pipe2(notifyPipe_, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::perror("pipe2");
        return 1;
    }
    figures_.hubRssBefore = hub_.residentBytes();
    figures_.startNs = nowNs();
    deadline_ = figures_.startNs + int64_t(options_.timeout * 1e9);
    stopReceiversOnSignal();
    if (!connect()) {
        std::printf("result mode=%s ok=0 error=connect_timeout receivers=%u senders=%u\n", mode_, options_.receivers,
                    options_.senders);
        std::fprintf(stderr, "trelvana_loadgen: could not connect %zu clients within %.0fs: %s\n",
                     local_ + options_.receivers - 1, options_.timeout, connectError_.c_str());
        return 1;
    }
    measure();
    return finish();
}

// All clients are connected from here, before fork(), so that a single
// process paces them against the hub's accept queue. Layout of the
// descriptors: R0, the senders, then each receiver process's share in turn.
bool Controller::connect()
{
    const std::vector<Connection> all = open(options_.connectionPorts(local_));
    figures_.connectedNs = nowNs();
    if (all.empty())
        return false;
    shared_->phase.store(Phase::Syncing, std::memory_order_release);
    startReceivers(all);
    clients_ = std::make_unique<ClientSet>(options_, local_, ClientSet::Opening::Adopt);
    for (uint32_t i = 0; i < local_; ++i)
        clients_->adopt(i, all[i], nowNs());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kPipeEvent;
    epoll_ctl(clients_->epollFd(), EPOLL_CTL_ADD, notifyPipe_[0], &event);
    return true;
}

// The hub hands its clients to its I/O threads in turn as it accepts them,
// and where the senders land among the receivers moves both its CPU per
// delivery and its deliveries per second, by a tenth or more at 100
// receivers. Paced on the average (the TLS and WebSocket fan-out), the
// senders are accepted after every receiver; on the slowest, R0 and the
// senders come first. Each series of figures was taken one way, and keeps
// it. Returned in the layout either way.
std::vector<Connection> Controller::open(const std::vector<int> &ports)
{
    if (!options_.paceOnAverage)
        return openAll(options_, door_, ports, deadline_, connectReconnects_, connectError_);
    std::vector<int> receiverPorts{ports[0]};
    receiverPorts.insert(receiverPorts.end(), ports.begin() + long(local_), ports.end());
    std::vector<Connection> receivers =
        openAll(options_, door_, receiverPorts, deadline_, connectReconnects_, connectError_);
    if (receivers.empty())
        return {};
    uint64_t reconnects = 0;
    const std::vector<Connection> senders = openAll(
        options_, door_, std::vector<int>(ports.begin() + 1, ports.begin() + long(local_)), deadline_, reconnects,
        connectError_);
    connectReconnects_ += reconnects;
    if (senders.empty()) {
        for (Connection &receiver : receivers)
            receiver.drop();
        return {};
    }
    std::vector<Connection> all{receivers[0]};
    all.insert(all.end(), senders.begin(), senders.end());
    all.insert(all.end(), receivers.begin() + 1, receivers.end());
    return all;
}

void Controller::startReceivers(const std::vector<Connection> &connections)
{
    const uint32_t remote = options_.receivers - 1, processes = uint32_t(processes_);
    const std::vector<int> ports = options_.connectionPorts(local_);
    size_t first = local_;
    for (uint32_t p = 0; p < processes; ++p) {
        const uint32_t count = remote / processes + (p < remote % processes ? 1 : 0);
        shared_->slots[p].target.store(count);
        const ReceiverShare share{int(p), first, count,
                                  std::vector<int>(ports.begin() + long(first), ports.begin() + long(first + count))};
        if (startReceiverProcess(options_, shared_, share, connections, notifyPipe_, messages_, ahead_) < 0) {
            std::perror("fork");
            stopReceiverProcesses();
            std::exit(1);
        }
        first += count;
    }
    close(notifyPipe_[1]);
    for (size_t j = local_; j < connections.size(); ++j) {
        Connection handedOn = connections[j];
        handedOn.drop();
    }
}

void Controller::measure()
{
    for (;;) {
        const int64_t now = nowNs();
        if (!healthy(now))
            return;
        clients_->pump(now);
        Next next = Next::Wait;
        // stepSync() may move the phase on to Run, and the test after it then takes the first run
        // step in the same round.
        if (phase_ == Phase::Syncing)
            stepSync(now);
        if (phase_ == Phase::Run)
            next = stepRun(now);
        if (next == Next::Stop)
            return;
        if (next == Next::Again)
            continue;
        waitForEvents(next == Next::WaitOnReceivers);
        if (!figures_.error.empty())
            return;
    }
}

bool Controller::healthy(int64_t now)
{
    if (now > deadline_) {
        figures_.error = "timeout";
        return false;
    }
    // nextReap_ starts at 0, so the first round checks at once, and later ones at most every 50
    // ms.
    if (now >= nextReap_) {
        nextReap_ = now + kReapEvery;
        if (receiverProcessDied()) {
            figures_.error = "receiver_process_died";
            return false;
        }
    }
    if (!everySlot([](const ReceiverSlot &s) { return s.lost.load() == 0; }) ||
        (*clients_)[0].state == Client::State::Dead) {
        figures_.error = "hub_closed_receivers";
        return false;
    }
    if (r0Progress_.overrun() || !everySlot([](const ReceiverSlot &s) { return s.overrun.load() == 0; })) {
        figures_.error = "receiver_got_unsent_data";
        return false;
    }
    return true;
}

void Controller::stepSync(int64_t now)
{
    clients_->reapGhosts(now);
    bool othersSynced = true;  // sender 0 sends the sync; it need not see its own
    for (uint32_t i = 0; i < clients_->size(); ++i) {
        if (i != kFirstSender && !(*clients_)[i].synced)
            othersSynced = false;
    }
    if (othersSynced && everySlot([](const ReceiverSlot &s) { return s.synced.load() == s.target.load(); })) {
        figures_.syncedNs = now;
        phase_ = Phase::Run;
        if (options_.holding()) {
            std::printf("connected %u\n", options_.receivers);
            std::fflush(stdout);
        }
        shared_->phase.store(Phase::Run, std::memory_order_release);
        hubCounters_.enable();
        figures_.hubCpuAtRun = hub_.cpuSeconds();
        figures_.hubCpuEachAtRun = hub_.cpuEach();
        figures_.brokerCpuAtRun = broker_.cpuSeconds();
        figures_.runNs = nowNs();
    } else if (now >= nextSync_ && (*clients_)[kFirstSender].state == Client::State::Up) {
        // Whole or not at all: a frame or a record cut short would garble
        // what follows.
        if ((*clients_)[kFirstSender].connection.writeAll(syncWire_.data(), syncWire_.size(), 1000))
            ++figures_.syncRounds;
        nextSync_ = now + kSyncEvery;
    }
}

Controller::Next Controller::stepRun(int64_t now)
{
    if (options_.holding()) {
        if (now - figures_.runNs < int64_t(options_.hold * 1e9))
            return Next::Wait;
        figures_.endNs = now;
        return Next::Stop;
    }
    const uint64_t done = delivered();
    // (a probe the socket refused is not in flight yet: EPOLLOUT resends it)
    if (options_.latency && probeInFlight_ && !(*clients_)[kFirstSender].wantsOut && done >= sentTotal_) {
        if (sentTotal_ > latencyWarmUp_)
            figures_.latencies.push_back(lastGrowth() - probeSentNs_);
        probeInFlight_ = false;
    }
    if (done == messages_) {
        figures_.endNs = lastGrowth();
        figures_.hubCpuAtEnd = hub_.cpuSeconds();
        figures_.hubCpuEachAtEnd = hub_.cpuEach();
        figures_.brokerCpuAtEnd = broker_.cpuSeconds();
        hubCounters_.disable();
        return Next::Stop;
    }
    const uint64_t base = options_.paceOnAverage && !options_.latency ? paced() : done;
    if (options_.latency) {
        if (!probeInFlight_) {
            probeSentNs_ = nowNs();
            if (!push(kFirstSender)) {
                figures_.error = "send_failed";
                return Next::Stop;
            }
            probeInFlight_ = true;
        }
    } else if (!pumpSenders(base)) {
        figures_.error = "send_failed";
        return Next::Stop;
    }
    // Nothing more may be sent until receivers catch up (or all is sent and
    // we wait for the last bytes).
    if (sentTotal_ - base < window_ && sentTotal_ != messages_)
        return Next::Wait;
    shared_->waiting.store(1, std::memory_order_seq_cst);
    if (delivered() != done || (options_.paceOnAverage && paced() != base)) {  // moved meanwhile: no sleep
        shared_->waiting.store(0, std::memory_order_relaxed);
        return Next::Again;
    }
    return Next::WaitOnReceivers;
}

void Controller::waitForEvents(bool onReceivers)
{
    // The timeout bounds how late the deadline, the health checks and the next sync are looked at
    // when no event arrives. A failed wait returns -1, and the loop below then handles nothing.
    const int ready = epoll_wait(clients_->epollFd(), events_.data(), int(events_.size()), phase_ == Phase::Run ? 50 : 10);
    if (onReceivers)
        shared_->waiting.store(0, std::memory_order_relaxed);
    for (int e = 0; e < ready && figures_.error.empty(); ++e)
        onEvent(events_[size_t(e)]);
}

void Controller::onEvent(const epoll_event &event)
{
    if (event.data.u64 == kPipeEvent) {
        char sink[256];
        while (read(notifyPipe_[0], sink, sizeof sink) > 0) {
        }
        return;
    }
    const uint32_t i = uint32_t(event.data.u64);
    Client &client = (*clients_)[i];
    if (client.state == Client::State::Connecting) {
        clients_->onConnectEvent(i, nowNs());
        return;
    }
    if (client.state != Client::State::Up)
        return;
    if ((event.events & EPOLLOUT) && i >= kFirstSender && phase_ == Phase::Run) {
        // A partial message is finished; a message refused whole is offered
        // again by pumpSenders(), or right here for the probe.
        if (client.offset || options_.latency) {
            if (!push(i)) {
                figures_.error = "send_failed";
                return;
            }
        } else {
            armOut(i, false);
        }
    }
    if (!(event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    Connection::Io io = Connection::Io::Progress;
    do {
        size_t got = 0;
        io = client.connection.read(buffer_.data(), buffer_.size(), got);
        if (io == Connection::Io::Progress)
            onReceived(i, buffer_.data(), got);
    } while (io == Connection::Io::Progress && client.connection.buffered());
    if (io != Connection::Io::Closed)
        return;
    if (!client.connection.refused.empty())
        std::fprintf(stderr, "trelvana_loadgen: client %u got %s\n", i, client.connection.refused.c_str());
    if (phase_ == Phase::Run) {
        clients_->kill(i);
        figures_.error = i == 0 ? "hub_closed_receivers" : "hub_closed_sender";
        return;
    }
    clients_->reset(i, nowNs());
}

void Controller::onReceived(uint32_t i, const unsigned char *bytes, size_t n)
{
    const size_t sync = countSyncBytes(bytes, n);
    if (sync)
        clients_->markSynced(i);
    const uint64_t data = uint64_t(n) - sync;
    // What the hub echoes to senders is totalled apart and does not count as delivery.
    if (i >= kFirstSender) {
        figures_.senderBytes += data;
        return;
    }
    Client &r0 = (*clients_)[0];
    if (data && phase_ == Phase::Run)
        ++figures_.receiverReads;
    const uint64_t before = r0.data;
    r0.data += data;
    // Counts just the part of this read beyond the expected total: with 640 expected, going from
    // 600 to 700 adds 60, and going on to 750 adds 50.
    if (r0.data > expectedBytes_)
        r0Extra_ += r0.data - std::max(before, expectedBytes_);
    if (data && r0Progress_.add(before, r0.data))
        r0GrewNs_ = nowNs();
}

// Finish or start one message on sender i. False on a hard socket error.
bool Controller::push(uint32_t i)
{
    Client &sender = (*clients_)[i];
    // A message begun and not finished was counted as sent when begun.
    const std::string &message = payload_.wire(i - kFirstSender, sender.offset ? sender.sent - 1 : sender.sent);
    size_t written = 0;
    const Connection::Io io =
        sender.connection.write(message.data() + sender.offset, message.size() - sender.offset, written);
    if (io == Connection::Io::Closed)
        return false;
    if (io == Connection::Io::Blocked) {
        armOut(i, true);
        return true;
    }
    if (sender.offset == 0) {
        ++sender.sent;
        ++sentTotal_;
    }
    sender.offset = (sender.offset + uint32_t(written)) % uint32_t(message.size());
    armOut(i, sender.offset != 0);
    return true;
}

// Senders take turns, one message each, while the window has room.
bool Controller::pumpSenders(uint64_t done)
{
    uint32_t idle = 0;  // consecutive senders that could not send
    // Each push() starts at most one message, so the window is not exceeded. The loop also ends
    // after a full turn in which no sender could start one; turn_ outlives the call, so the next
    // call goes on from there.
    while (sentTotal_ - done < window_ && idle < options_.senders) {
        const uint32_t i = turn_ + kFirstSender;
        turn_ = (turn_ + 1) % options_.senders;
        const Client &sender = (*clients_)[i];
        if (sender.offset || sender.wantsOut || sender.sent >= messagesPerSender_) {
            ++idle;
            continue;
        }
        const uint64_t before = sender.sent;
        if (!push(i))
            return false;
        idle = sender.sent != before ? 0 : idle + 1;
    }
    return true;
}

void Controller::armOut(uint32_t i, bool on)
{
    Client &client = (*clients_)[i];
    // wantsOut mirrors what epoll was told, which saves a system call when nothing changes.
    if (client.wantsOut != on) {
        client.wantsOut = on;
        clients_->setEvents(i, EPOLLIN | (on ? uint32_t(EPOLLOUT) : 0u));
    }
}

int Controller::finish()
{
    // The slots are read before the receiver processes are stopped below.
    figures_.extraBytes = r0Extra_;
    figures_.reconnects = clients_->reconnects() + connectReconnects_;
    for (int p = 0; p < processes_; ++p) {
        figures_.extraBytes += shared_->slots[p].extra.load();
        figures_.reconnects += shared_->slots[p].reconnects.load();
        figures_.receiverReads += shared_->slots[p].reads.load();
    }
    figures_.arrivedBytes = arrived();
    figures_.hubRssAfter = hub_.residentBytes();
    figures_.hubPeakRss = hub_.peakResidentBytes();
    if (figures_.error.empty() && figures_.extraBytes)
        figures_.error = "extra_bytes";
    stopReceiverProcesses();
    figures_.phase = uint32_t(phase_);
    // A failed run is timed up to here. That includes extra_bytes, which is found only above,
    // after the run had set its own end.
    if (!figures_.error.empty() && !options_.holding())
        figures_.endNs = nowNs();
    return report(options_, payload_, mode_, figures_);
}

template <typename Predicate> bool Controller::everySlot(Predicate predicate) const
{
    // With no receiver processes the answer is true, so a run with R0 alone passes these checks.
    for (int p = 0; p < processes_; ++p) {
        if (!predicate(shared_->slots[p]))
            return false;
    }
    return true;
}

// Messages that every receiver has in full.
uint64_t Controller::delivered() const
{
    // The minimum over R0 and the slots, each slot holding its process's own minimum.
    uint64_t messages = r0Progress_.min();
    for (int p = 0; p < processes_; ++p)
        messages = std::min(messages, shared_->slots[p].minMessages.load(std::memory_order_seq_cst));
    return messages;
}

uint64_t Controller::paced() const
{
    if (!options_.paceOnAverage)
        return delivered();
    return std::min(messages_, payload_.messages(arrived() / options_.receivers));
}

// When the slowest receiver last completed a message.
int64_t Controller::lastGrowth() const
{
    // The overall minimum grows when the last one catches up, hence the latest time: with R0 at 10
    // and two processes at 12 and 15, it is 15.
    int64_t latest = r0GrewNs_;
    for (int p = 0; p < processes_; ++p)
        latest = std::max(latest, shared_->slots[p].minNs.load(std::memory_order_relaxed));
    return latest;
}

uint64_t Controller::arrived() const
{
    uint64_t bytes = (*clients_)[0].data;
    for (int p = 0; p < processes_; ++p)
        bytes += shared_->slots[p].data.load(std::memory_order_relaxed);
    return bytes;
}
