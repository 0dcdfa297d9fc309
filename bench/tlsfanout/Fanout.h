#pragma once

// A fan-out run: N receivers and one sender, all through the hub.
//
//   open      the receivers, then the sender, one at a time, blocking (TLS
//             handshakes and WebSocket upgrades included), paced on the
//             hub's accept queue
//   fork      the receivers are handed to --procs receiver processes
//   sync      the sender sends a sync chunk "S" every 50 ms until every
//             receiver has seen one: a TLS 1.3 client finishes its handshake
//             before the hub has, and a hub may only relay to a client once
//             it has finished its side, or accepted it at all
//   run       the sender writes M messages of B bytes of 'x', one write each,
//             message k only while the receivers together hold at least
//             (k - W) * B * N data bytes: W messages in flight per receiver on
//             average. The clock runs from the first write until the last
//             of the N * M * B data bytes has arrived.
//
// Over a WebSocket (--ws) every message and sync chunk is one masked frame,
// written whole, and data bytes are payload bytes: the frame headers each
// way are the hub's cost, never counted as delivered.
//
// Whatever reaches the sender is read and dropped, so that its socket never
// fills; when the hub echoes to the sender (no --excludes-sender), the run
// also waits, off the clock, for the sender's own copy of every message.

#include "Connection.h"
#include "BenchOptions.h"
#include "SharedCounters.h"
#include "WebSocket.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Fanout {
public:
    explicit Fanout(const BenchOptions &options);
    ~Fanout();
    Fanout(const Fanout &) = delete;
    Fanout &operator=(const Fanout &) = delete;

    // Prints the result line; returns the exit status.
    int run();

private:
    // A write the sender has begun: with TLS it must be repeated with the
    // same arguments until it goes through.
    struct Outgoing {
        const char *bytes = nullptr;
        size_t size = 0;
        size_t offset = 0;
        bool active() const { return bytes != nullptr; }
    };

    bool openConnections();
    bool startReceivers();
    bool sync();
    bool measure();
    bool awaitOwnCopy();
    // False (and error_ set) if the sender's connection is gone.
    bool drainSender();
    // Progress once all of `out_` has gone.
    Connection::Io pushOut();
    // Sleeps until the receivers count more data, the sender can read (or,
    // with `wantOut`, write), or `ms` pass.
    void wait(bool wantOut, int ms);
    bool healthy();
    bool fail(std::string why);

    const BenchOptions &options_;
    const sockaddr_in address_;
    std::unique_ptr<ClientTls> tls_;
    std::vector<Connection> receivers_;
    Connection sender_;
    SharedCounters *shared_ = nullptr;
    std::vector<pid_t> pids_;
    int epoll_ = -1;
    bool outArmed_ = false;
    int64_t nextProcessCheck_ = 0;
    Outgoing out_;
    std::string message_;  // what one message puts on the wire (a frame, over a WebSocket)
    std::string sync_;     // ... and a sync chunk
    std::unique_ptr<char[]> buffer_;
    uint64_t ownCopy_ = 0;      // data bytes echoed to the sender
    bool senderSawData_ = false;
    websocket::FrameReader senderFrames_;
    uint64_t syncRounds_ = 0;
    double openSeconds_ = 0, syncSeconds_ = 0;
    double elapsed_ = 0, hubCpuUs_ = -1;
    std::string error_;
};
