#pragma once

// The normal client: it fills the log with lines of its own, then sends a
// 62-byte tagged line every 10 ms (or another interval) and times each line's echo (the hub relays
// every chunk to its sender too). Its lines are written so that nothing else
// on its connection can be taken for an echo: the first time a tag appears
// is the echo, since a history reply can only hold a line after the line
// was relayed, and a connection's bytes arrive in order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Talker {
public:
    static constexpr size_t kLineBytes = 62;

    explicit Talker(int fd, int64_t intervalNs = 10 * 1000000);
    ~Talker();
    Talker(const Talker &) = delete;
    Talker &operator=(const Talker &) = delete;

    // Sends `lines` lines, each after the last one's echo; false if an echo
    // takes longer than timeoutNs or the hub closes the connection.
    bool fill(int lines, int64_t timeoutNs);
    // One line every interval for durationNs, or until `stop` is set,
    // timing the echoes that arrive.
    void talk(int64_t durationNs, const std::atomic<bool> *stop = nullptr);
    // Goes on timing the echoes still outstanding, for timeoutNs at most.
    void awaitEchoes(int64_t timeoutNs);

    uint64_t sent() const { return sentAt_.size(); }
    // Echo latencies (ns) of the lines talk() sent, in order; lines whose echo
    // never came are not among them.
    const std::vector<int64_t> &latencies() const { return latencies_; }
    // Bytes received during talk().
    uint64_t bytesWhileTalking() const { return talkBytes_; }
    bool cut() const { return cut_; }

private:
    void send(char kind, uint32_t number);
    // Reads what is there within waitNs and matches echoes; returns bytes read.
    size_t receive(int64_t waitNs);
    void matchEchoes();

    const int fd_;
    const int64_t interval_;
    std::string seen_;  // the tail of the stream that a tag might still start in
    std::vector<int64_t> sentAt_;
    std::vector<int64_t> latencies_;
    size_t echoed_ = 0;
    uint64_t talkBytes_ = 0;
    bool cut_ = false;
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};
