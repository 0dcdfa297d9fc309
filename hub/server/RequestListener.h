#pragma once

#include "SocketDescriptor.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The hub's side doors (the control socket, the metrics endpoint), which
// are no part of the room: on a listening socket, one request a
// connection, answered once and closed. Each connection is given
// `timeoutMs` to say enough; its bytes so far go to `answer`, which
// returns nothing while more must come. Peers, requests and answers are
// small and few: they are watched with Qt's notifiers, and an answer the
// socket does not take at once is lost rather than waited for.
class RequestListener final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        // What a peer that may not ask is told at once; nothing admits it.
        std::function<std::optional<QByteArray>(int fd)> refusal;
        std::function<std::optional<QByteArray>(const QByteArray &received)> answer;
        // What a peer that said too little in time is told (may be empty).
        QByteArray late;
    };

    RequestListener(SocketDescriptor listener, int timeoutMs, Handlers handlers, QObject *parent = nullptr);
    ~RequestListener() override;

    int fd() const { return listener_.get(); }

private:
    struct Peer;
    void acceptPending();
    void readFrom(Peer *peer);
    void finish(Peer *peer, const QByteArray &reply);

    SocketDescriptor listener_;
    int timeoutMs_;
    Handlers handlers_;
    std::vector<std::unique_ptr<Peer>> peers_;
};
