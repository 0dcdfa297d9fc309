#pragma once

// The load generator's command line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    // --ports: several hubs serving one room. The receivers are spread over
    // them in equal blocks (receiver r on hub r * H / N); R0 and the senders
    // are on the first, whose port is `port` too. Empty with --port.
    std::vector<int> ports;
    uint32_t receivers = 100;
    int procs = 0;  // receiver processes; parseOptions() chooses when not given
    uint32_t senders = 1;
    uint32_t size = 64;
    bool chat = false;  // --text chat
    uint64_t count = 1000;
    uint32_t window = 8;
    // --pace average: a message is in flight until the receivers hold it on
    // average (counted in bytes), rather than until the slowest has it.
    bool paceOnAverage = false;
    bool excludesSender = false;
    double timeout = 60;
    bool latency = false;
    double hold = -1;  // seconds; < 0: not in hold mode
    int hubPid = 0;             // the first --hub-pid
    std::vector<int> hubPids;   // every --hub-pid: their CPU time and memory are summed
    int brokerPid = 0;          // --broker-pid: CPU time reported on its own
    int connectBatch = 64;  // connects in flight at most; the accept queue usually limits first
    std::string perfControl;  // "CTL,ACK": perf stat's control FIFOs
    // The door (Door.h): TLS, a WebSocket at /ws, or both (wss).
    bool tls = false;
    bool webSocket = false;
    // --handshakes: TLS handshakes per second for this many seconds
    // (Handshakes.h), over --procs processes; --resume resumes one session.
    double handshakes = 0;
    bool resume = false;
    // --amplification (Amplification.h): the receivers read at readerRate
    // bytes a second each (0: all that arrives) beside a spammer, a swarm of
    // `swarm` clients asking swarmRate times a second each, and a talker
    // timing its echo for `seconds`.
    bool amplification = false;
    uint64_t readerRate = 0;
    bool spammer = true;
    uint32_t swarm = 0;
    double swarmRate = 5;
    double seconds = 2;
    // --storm (Storm.h): `pages` pages of the trelvana.v1 subprotocol at
    // webPort, each `behind` chunks behind, come back at once, beside the
    // --receivers fast readers, a stream of streamRate lines a second and a
    // talker; --seconds is the quiet period before.
    bool storm = false;
    uint32_t pages = 10000;
    uint64_t behind = 1000;
    int webPort = 0;
    double streamRate = 200;

    bool holding() const { return hold >= 0; }
    size_t hubs() const { return ports.empty() ? 1 : ports.size(); }
    // The port of receiver r (0 is R0, on the first hub).
    int receiverPort(uint32_t r) const
    {
        return ports.empty() ? port : ports[size_t(uint64_t(r) * ports.size() / receivers)];
    }
    // The port of every connection in the order they are opened: `local`
    // connections on the first hub (R0 and the senders), then receivers 1 to
    // N - 1.
    std::vector<int> connectionPorts(size_t local) const
    {
        std::vector<int> all(local, port);
        for (uint32_t r = 1; r < receivers; ++r)
            all.push_back(receiverPort(r));
        return all;
    }
};

// Exits with status 2 and a usage text on a bad command line, 0 on --help.
Options parseOptions(int argc, char **argv);
