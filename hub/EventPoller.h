#pragma once

#include <QObject>

#include <cstdint>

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
class EventPoller : public QObject {
    Q_OBJECT
public:
    explicit EventPoller(QObject *parent = nullptr);
    ~EventPoller() override;

    void add(int fd, std::uint32_t events, PollTarget *target);
    void modify(int fd, std::uint32_t events, PollTarget *target);
    void remove(int fd);

private:
    void dispatch();

    int epollFd_;
    QSocketNotifier *notifier_;
};
