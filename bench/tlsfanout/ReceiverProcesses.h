#pragma once

// The receiver processes of a fan-out run. Each owns a contiguous share of
// the receiver connections (opened, handshakes done, by the parent before
// fork()), reads them with epoll, non-blocking, and publishes what arrived
// in its slot of SharedCounters. It dies with the parent, and in any case
// after `lifetimeSeconds`.
//
// What a receiver counts: every byte that is not 'S' is data; over a
// WebSocket, every payload byte that is not 'S' (headers are parsed, never
// counted, and a frame of another kind fails the run). The sender sends no
// data before every receiver has seen a sync chunk 'S', and the hub keeps
// the order of one sender's chunks, so on every connection all 'S' come
// before the first data byte; bytes after that are counted unscanned.

#include "Connection.h"
#include "SharedCounters.h"

#include <sys/types.h>

#include <cstdint>
#include <vector>

// Forks `shared->processes` processes over `receivers`; `sender` is closed
// in each. `dataPerReceiver`: data bytes each receiver is to get.
// `webSocket`: the receivers are upgraded and read frames.
std::vector<pid_t> startReceiverProcesses(const std::vector<Connection> &receivers, const Connection &sender,
                                          SharedCounters *shared, uint64_t dataPerReceiver, bool webSocket,
                                          double lifetimeSeconds);

// SIGKILL, then reaps them.
void stopReceiverProcesses(const std::vector<pid_t> &pids);

// True if one of them has exited (it never does on its own before the end).
bool receiverProcessDied(const std::vector<pid_t> &pids);
