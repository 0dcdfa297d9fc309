#pragma once

// The controlling process: it connects every client (to one hub, or spread
// over the hubs of --ports; through the door of Door.h), hands most
// receivers to the receiver processes, keeps receiver "R0" and the senders, and runs the
// phases of one measurement:
//
//   connect   all clients from this process, paced on the hub's accept queue
//   sync      sender 0 sends a one-byte sync chunk every 250 ms until every
//             receiver and every other sender has seen a '#'; a plain TCP
//             client still without one 2.5 s after connecting is connected
//             again (through TLS or a WebSocket the handshake was the hub's
//             answer). A TLS 1.3 client finishes its handshake before the
//             hub has, and a hub relays only to clients it has finished, so
//             the sync matters on every door
//   run       throughput: senders take turns, one message each, while fewer
//             than W * S messages are in flight (a message is in flight
//             until the slowest receiver has all of it; with --pace average,
//             until the receivers hold it on average); latency: one probe
//             message at a time; hold: nothing for --hold seconds
//   report    RunReport
//
// Measuring against the slowest receiver, rather than one designated
// receiver, keeps the figure independent of the order in which a hub serves
// its clients: with a designated receiver, a hub that happens to serve it
// first gets the next messages sooner and so reads them in larger batches.

#include "ClientSet.h"
#include "Connection.h"
#include "CounterControl.h"
#include "Door.h"
#include "HubProbes.h"
#include "Options.h"
#include "Payload.h"
#include "Progress.h"
#include "ProcessProbe.h"
#include "RunReport.h"
#include "SharedState.h"

#include <sys/epoll.h>

#include <memory>
#include <string>
#include <vector>

class Controller {
public:
    explicit Controller(const Options &options);
    // Runs every phase; returns the exit status.
    int run();

private:
    enum class Next { Wait, WaitOnReceivers, Again, Stop };

    bool connect();
    std::vector<Connection> open(const std::vector<int> &ports);
    void startReceivers(const std::vector<Connection> &connections);
    void measure();
    bool healthy(int64_t now);
    void stepSync(int64_t now);
    Next stepRun(int64_t now);
    void waitForEvents(bool onReceivers);
    void onEvent(const epoll_event &event);
    void onReceived(uint32_t i, const unsigned char *bytes, size_t n);
    bool push(uint32_t sender);
    bool pumpSenders(uint64_t done);
    void armOut(uint32_t i, bool on);
    int finish();

    // Over the receiver processes' slots.
    uint64_t delivered() const;
    // What the window is measured against (--pace): delivered(), or the
    // messages the receivers hold on average.
    uint64_t paced() const;
    int64_t lastGrowth() const;
    uint64_t arrived() const;
    template <typename Predicate> bool everySlot(Predicate predicate) const;

    const Options &options_;
    const Door door_;
    Payload payload_;
    const std::string syncWire_;  // a sync chunk, on the wire
    const HubProbes hub_;
    const ProcessProbe broker_;
    CounterControl hubCounters_;
    const char *const mode_;
    const uint64_t messagesPerSender_;
    const uint64_t messages_;
    const uint64_t expectedBytes_;  // data bytes each receiver must get
    const uint64_t window_;         // messages in flight, all senders together
    const uint64_t ahead_;          // how far a receiver may be ahead of the slowest
    const int processes_;
    const size_t local_;            // R0 and the senders: index 0 is R0, 1..S the senders

    SharedState *shared_ = nullptr;
    int notifyPipe_[2] = {-1, -1};
    std::unique_ptr<ClientSet> clients_;
    Progress r0Progress_;
    int64_t r0GrewNs_ = 0;
    Phase phase_ = Phase::Syncing;
    int64_t deadline_ = 0;
    int64_t nextReap_ = 0;
    int64_t nextSync_ = 0;
    uint64_t sentTotal_ = 0;
    uint32_t turn_ = 0;  // next sender to offer a send
    uint64_t r0Extra_ = 0;
    uint64_t connectReconnects_ = 0;
    std::string connectError_;
    bool probeInFlight_ = false;
    int64_t probeSentNs_ = 0;
    const uint64_t latencyWarmUp_;
    RunFigures figures_;
    std::vector<unsigned char> buffer_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(1024);
};
