#pragma once

#include "EventPoller.h"
#include "SocketDescriptor.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

// The hub's side doors (the control socket, the metrics endpoint), which
// are no part of the room: on a listening socket, one request a
// connection, one answer, then a close. A connection goes through
//
//   reading    its bytes so far go to `answer`, which returns nothing while
//              more must come; a peer that has not said enough within
//              `requestTime` is told `late`;
//   sending    the answer goes out as the peer takes it; a peer that has not
//              taken it all within kSendTime is closed on what it has (a
//              reader that checks the answer's end sees that it is short);
//   lingering  the sending side is shut, and what the peer still sends is
//              read and thrown away until its close, at most kLingerBytes
//              within kLingerTime: closing with unread bytes would reset the
//              connection, and the reset could destroy the answer unread.
//
// Bounds: at most kMaxPeers connections at a time (more wait in the
// kernel's listen queue); the answers waiting for their readers hold at
// most kHeldAnswerBytes together, and one that would pass that is replaced
// by what `overflow` says. When accept fails for lack of descriptors (or
// memory), accepting rests kAcceptPause instead of spinning on a listener
// that stays readable, as the room's listener does.
//
// Everything runs on the room's thread, through its poller, with one timer
// for all the listener's deadlines.
class RequestListener final : public QObject, private PollTarget {
    Q_OBJECT
public:
    using Clock = EventPoller::Clock;
    static constexpr int kMaxPeers = 16;
    static constexpr qsizetype kHeldAnswerBytes = qsizetype(64) << 20;
    static constexpr std::chrono::milliseconds kSendTime{10000};
    static constexpr std::chrono::milliseconds kLingerTime{2000};
    static constexpr qsizetype kLingerBytes = 64 << 10;
    static constexpr std::chrono::milliseconds kAcceptPause{100};

    struct Handlers {
        // What a peer that may not ask is told at once; nothing admits it.
        std::function<std::optional<QByteArray>(int fd)> refusal;
        std::function<std::optional<QByteArray>(const QByteArray &received)> answer;
        // What a peer that said too little in time is told (may be empty).
        QByteArray late;
        // What is sent instead of an answer of `size` bytes that the held
        // answers leave no room for.
        std::function<QByteArray(qsizetype size)> overflow;
    };

    RequestListener(EventPoller &poller, SocketDescriptor listener, std::chrono::milliseconds requestTime,
                    Handlers handlers, QObject *parent = nullptr);
    ~RequestListener() override;

    int fd() const { return listener_.get(); }

private:
    struct Peer;
    void onEvents(std::uint32_t events) override; // the listener's
    void acceptPending();
    void serve(Peer &peer, std::uint32_t events);
    void readRequest(Peer &peer);
    void startSending(Peer &peer, QByteArray answer);
    void sendMore(Peer &peer);
    void discard(Peer &peer);
    void close(Peer &peer);
    void expire();
    void watchListener();
    void rearm();

    EventPoller &poller_;
    SocketDescriptor listener_;
    std::chrono::milliseconds requestTime_;
    Handlers handlers_;
    QTimer *timer_;
    std::vector<std::unique_ptr<Peer>> peers_;
    // Closed peers, freed once no event batch may still name them.
    std::vector<std::unique_ptr<Peer>> gone_;
    bool freeDeferred_ = false;
    qsizetype heldBytes_ = 0;
    bool watching_ = true;
    std::optional<Clock::time_point> pausedUntil_;
};
