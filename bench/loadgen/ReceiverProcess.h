#pragma once

// The receiver processes: each hosts a share of the receivers on its own
// epoll loop, so reading is not bottlenecked on one core, and reports through
// its slot of the shared state. They die with the controller (and with a
// hard deadline of their own).

#include "ClientSet.h"
#include "Connection.h"
#include "Options.h"
#include "SharedState.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct ReceiverShare {
    int process;     // slot index
    size_t first;    // index of its first descriptor in the connected set
    uint32_t count;  // receivers it hosts
    std::vector<int> ports;  // their ports (a reconnect goes to the same hub); empty: options.port
    uint64_t rate = 0;       // bytes a second each receiver takes at most; 0: all that arrives
    size_t readBytes = kReadBytes;  // one read takes at most this many
};

// Forks a receiver process over connections[first .. first + count), which
// closes every other connection of the set and the pipe's read end, and
// wakes the controller through its write end. The parent keeps its copies.
// -1 if fork() failed.
pid_t startReceiverProcess(const Options &options, SharedState *shared, ReceiverShare share,
                           const std::vector<Connection> &connections, const int notifyPipe[2], uint64_t messages,
                           uint64_t ahead);
// True if a started receiver process has exited.
bool receiverProcessDied();
// Kills and reaps every started receiver process.
void stopReceiverProcesses();
// SIGINT and SIGTERM kill the receiver processes, then this one.
void stopReceiversOnSignal();
