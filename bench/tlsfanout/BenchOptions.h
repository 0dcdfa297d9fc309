#pragma once

// The command line of trelvana_tlsfanout: one of two measurements against a
// hub on loopback, fan-out (the default) or handshakes (--handshakes).

#include <cstdint>
#include <string>

struct BenchOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;              // fan-out over TLS; handshakes are always TLS
    bool ws = false;               // fan-out over WebSocket, at the hub's web port
    uint32_t receivers = 100;
    uint64_t count = 1000;         // messages the one sender sends
    uint32_t size = 64;            // bytes per message
    uint32_t window = 16;          // messages in flight per receiver, on average
    int procs = 1;                 // receiver (or handshake) processes
    long long hubPid = 0;          // 0: the hub's CPU time is not read
    bool excludesSender = false;   // the hub does not echo to the sender
    double timeout = 60;           // seconds, for set-up and for the run each
    double handshakes = 0;         // > 0: handshake mode, for this many seconds
    bool resume = false;           // handshakes resume one session

    bool handshakeMode() const { return handshakes > 0; }
};

// Exits with status 2 on a usage error and 0 after --help.
BenchOptions parseBenchOptions(int argc, char **argv);
