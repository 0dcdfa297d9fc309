#pragma once

// The client that asks for the history in a tight loop: one thread sends
// '%' whenever its socket takes a byte, another reads everything and counts
// the replies by their marker. Each reply goes to every connection, so each
// '%' the hub reads costs it the log times the connections.

#include <atomic>
#include <cstdint>
#include <thread>

class Spammer {
public:
    explicit Spammer(int fd);
    ~Spammer();
    Spammer(const Spammer &) = delete;
    Spammer &operator=(const Spammer &) = delete;

    void startAsking();
    void setMeasuring(bool on) { measuring_ = on; }
    uint64_t replies() const { return replies_; }  // while measuring
    uint64_t bytes() const { return bytes_; }      // received while measuring
    uint64_t asked() const { return asked_; }      // '%' bytes sent while measuring
    bool cut() const { return cut_; }

private:
    void ask();
    void read();

    const int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> replies_{0}, bytes_{0}, asked_{0};
    std::atomic<bool> cut_{false};
    std::thread reader_;
    std::thread asker_;
};
