#pragma once

// Switches `perf stat --control fifo:CTL,ACK -D -1` counters on for the
// measured part of a run only, so that counts of the hub's system calls
// leave out connecting, the sync and the tear-down (when a hub reads one end
// of file per client), as its CPU time does. perf answers each command with
// "ack"; a perf that does not answer within a second is not waited for.

#include <string>

class CounterControl {
public:
    // "CTL,ACK": the two FIFOs perf was given; empty: no counters.
    explicit CounterControl(const std::string &fifos);
    ~CounterControl();
    CounterControl(const CounterControl &) = delete;
    CounterControl &operator=(const CounterControl &) = delete;

    void enable() { command("enable\n"); }
    void disable() { command("disable\n"); }

private:
    void command(const char *text);

    int control_ = -1;
    int ack_ = -1;
};
