#pragma once

// A fixed set of client connections to the hub, opened and re-opened with
// bounded concurrency and backoff, on one epoll instance whose event data is
// the connection's index.
//
// Connects are paced on the hub's accept queue (AcceptQueue): a TCP connect
// can complete on the client before the hub has accepted the connection, and
// with a short listen backlog and SYN cookies it may never be accepted at
// all. A client still without a sync byte a while after connecting is taken
// for one the hub never accepted: reapGhosts() connects it again.
//
// The clients may be spread over several hubs (--ports): each has its port,
// and each port its own accept queue, paced apart.

#include "AcceptQueue.h"
#include "Connection.h"
#include "Options.h"

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

// One recv() from a client takes at most this many bytes.
constexpr size_t kReadBytes = 64 * 1024;

struct Client {
    enum class State : uint8_t { Idle, Connecting, Up, Dead };

    Connection connection;  // plain until adopted from a Door
    State state = State::Idle;
    bool synced = false;
    bool wantsOut = false;  // EPOLLOUT armed (a sender with unsent bytes)
    uint32_t attempts = 0;
    int64_t since = 0;      // when the current state was entered
    uint64_t data = 0;      // data bytes received
    uint64_t sent = 0;      // sender: messages handed to the socket (a partial one included)
    uint32_t offset = 0;    // sender: bytes of the current message already sent (0: none pending)
    uint32_t target = 0;    // which of the set's ports it connects to
};

class ClientSet {
public:
    enum class Opening { Connect, Adopt };

    // Adopt: the connections are handed over with adopt(), not opened.
    // `ports`: client i's port; empty: every client on options.port.
    ClientSet(const Options &options, size_t count, Opening opening, const std::vector<int> &ports = {});
    ~ClientSet();
    ClientSet(const ClientSet &) = delete;
    ClientSet &operator=(const ClientSet &) = delete;

    Client &operator[](uint32_t i) { return clients_[i]; }
    size_t size() const { return clients_.size(); }
    int epollFd() const { return epoll_; }
    uint32_t up() const { return up_; }
    uint32_t synced() const { return synced_; }
    uint64_t reconnects() const { return reconnects_; }

    // Starts connects that are due, as far as the accept queue has room, and
    // gives up on connects that hang.
    void pump(int64_t now);
    // Take over a connection opened by another set or a Door (before fork()).
    void adopt(uint32_t i, const Connection &connection, int64_t now);
    // A connecting socket reported an event. True once it is up.
    bool onConnectEvent(uint32_t i, int64_t now);
    // Close and queue for another connect after a backoff; a connection
    // through TLS or a WebSocket is not opened again (Door.h): it is dead.
    void reset(uint32_t i, int64_t now);
    // The hub dropped it mid-run: no second chance.
    void kill(uint32_t i);
    void markSynced(uint32_t i);
    void setEvents(uint32_t i, uint32_t events);
    // Reconnect clients that have been up for a while without seeing a sync
    // byte: the hub most likely never accepted them (plain TCP only).
    void reapGhosts(int64_t now);
    // Hands every connection over to the caller, unregistered.
    std::vector<Connection> release();

private:
    void start(uint32_t i, int64_t now);
    void setUp(uint32_t i, int64_t now);

    using Due = std::pair<int64_t, uint32_t>;  // when, which
    struct Target {
        sockaddr_in address{};
        std::unique_ptr<AcceptQueue> acceptQueue;
        std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    };
    void queue(uint32_t i, int64_t when) { targets_[clients_[i].target].due.push({when, i}); }

    std::vector<Client> clients_;
    std::vector<Target> targets_;
    std::vector<uint32_t> connecting_;
    int batch_;
    int epoll_ = -1;
    uint32_t up_ = 0;
    uint32_t synced_ = 0;
    uint64_t reconnects_ = 0;
};

// Opens n connections, paced on the hub's accept queue, before any receiver
// process exists, so that a single process paces them. Returns their
// descriptors, or an empty vector if the deadline passes first.
std::vector<int> connectAll(const Options &options, size_t n, int64_t deadline, uint64_t &reconnects);
// The same, connection i to ports[i] (ports.size() == n).
std::vector<int> connectAll(const Options &options, const std::vector<int> &ports, int64_t deadline,
                            uint64_t &reconnects);
