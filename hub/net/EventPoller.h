#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>

class QSocketNotifier;

// Something registered with the poller: told which epoll events fired.
class PollTarget {
public:
    virtual void onEvents(std::uint32_t events) = 0;

protected:
    ~PollTarget() = default;
};

// All of a server's sockets share one epoll instance, and Qt's event loop
// watches only that instance's descriptor. Qt's own dispatchers poll every
// registered notifier on every loop iteration, which costs milliseconds per
// iteration at thousands of sockets; epoll_wait costs the same at any count.
//
// Registrations are level-triggered: a target that leaves data unread is told
// again on the next pass, so no event is lost if a handler does little work.
//
// A handler may run a nested event loop (a modal error box), in which the
// poller dispatches again while the outer batch is not finished. The outer
// batch still holds pointers to its targets: whoever frees targets asks
// dispatching() first and waits for whenIdle.
class EventPoller : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit EventPoller(QObject *parent = nullptr);
    ~EventPoller() override;

    // Raises ESocketError when the kernel will not watch the descriptor.
    void add(int fd, std::uint32_t events, PollTarget *target);
    // False when the kernel refused; the caller decides what that costs.
    [[nodiscard]] bool modify(int fd, std::uint32_t events, PollTarget *target) noexcept;
    void remove(int fd) noexcept;

    bool dispatching() const { return depth_ > 0; }
    // True while a handler of the outermost batch runs, in the event loop
    // that started it (not a modal box's nested one): whenIdle runs before
    // the loop turns again, so work it does need not be posted for later.
    bool idleComesNext() const;
    // The time, read once per batch while one runs: cheap enough for every
    // event, fine enough for timeouts counted in hundreds of milliseconds.
    Clock::time_point now() const { return depth_ > 0 ? batchTime_ : Clock::now(); }
    // Reads the time for a decision taken outside the poller's own batches
    // (a timer), and makes it the running batch's time too. A timer may run
    // inside a nested loop while an outer batch is frozen at its start; one
    // decision must see one time, and the outer batch, when it goes on, a
    // time no earlier than what that decision saw.
    Clock::time_point stamp()
    {
        batchTime_ = Clock::now();
        return batchTime_;
    }
    // Time spent handling events since the poller was made.
    Clock::duration busyTime() const { return busy_; }
    // Runs when the outermost batch has been handled.
    std::function<void()> whenIdle;

private:
    void dispatch();

    int epollFd_;
    QSocketNotifier *notifier_;
    int depth_ = 0;
    // The thread's event-loop level when the outermost batch began.
    int batchLoopLevel_ = 0;
    Clock::duration busy_{};
    Clock::time_point batchTime_ = Clock::now();
};
