#pragma once

// A swarm of clients asking for the history at a set rate each: one thread
// sends '%' to each in turn on its own schedule. What the hub sends them is
// read by a receiver process of their own (Amplification.h). Together they
// cost the hub the log times the connections, a few hundred times a second,
// while no one of them asks for much.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class Swarm {
public:
    // fds: this process's copies, for sending; perSecond: requests each
    // client sends a second.
    Swarm(std::vector<int> fds, double perSecond);
    ~Swarm();
    Swarm(const Swarm &) = delete;
    Swarm &operator=(const Swarm &) = delete;

    void startAsking();
    void setMeasuring(bool on) { measuring_ = on; }
    uint64_t asked() const { return asked_; }  // '%' bytes sent while measuring

private:
    void ask();

    const std::vector<int> fds_;
    const double perSecond_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> asked_{0};
    std::thread asker_;
};
