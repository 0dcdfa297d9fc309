#pragma once

#include "EventPoller.h"
#include "SocketDescriptor.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

// Connections the hub has said its last word on (a WebSocket close with its
// code, an HTTP answer) while their peers may still be sending. Closing such
// a socket with unread input would reset it, and a reset destroys what the
// peer has not read yet: the word itself. So the sending side is shut (the
// peer reads the word, then the end), and what still comes is read and
// dropped until the peer closes too, kBytes have come, or kTime has passed;
// only then is the socket closed (lingering close, as nginx does it).
//
// One per owner of connections, on its thread, watched by its poller. At
// most kMaxSockets linger at once: past that a socket is closed at once, as
// before, so that lingering costs a bounded number of descriptors (no
// memory of the hub's: the input is dropped as it is read).
class Lingerer final {
public:
    static constexpr std::chrono::seconds kTime{2};
    // Twice the largest message: a peer stopped by a 1009 while it sends a
    // long one in fragments has the rest of it under way.
    static constexpr std::size_t kBytes = 4 << 20;
    static constexpr std::size_t kMaxSockets = 4096;

    explicit Lingerer(EventPoller &poller);
    ~Lingerer();
    Lingerer(const Lingerer &) = delete;
    Lingerer &operator=(const Lingerer &) = delete;

    // Takes the socket, whose last word is sent (whole, as far as the
    // kernel is concerned), and lets it go as above.
    void linger(SocketDescriptor socket);
    // Closes those past their time, and lets go of those closed; true while
    // any lingers.
    bool sweep(EventPoller::Clock::time_point now);
    void closeAll();

private:
    struct Lingering;

    EventPoller &poller_;
    std::vector<std::unique_ptr<Lingering>> lingering_;
};
