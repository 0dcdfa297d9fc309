#pragma once

#include "EventPoller.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TServerClientWinSocket;
class QTimer;

// The listening socket and its connection list, kept in order of acceptance
// and read by count and 0-based index. A closed connection stays listed, not
// connected, until the posted release sweep removes it, so a loop over the
// list never sees it change under it.
class TServerWinSocket final : public QObject, public PollTarget {
    Q_OBJECT
public:
    // When accept fails for lack of descriptors, accepting rests this long
    // instead of spinning on a listener that stays readable.
    static constexpr int kAcceptPauseMs = 100;
    static constexpr int kListenQueue = 5;

    using ReadHandler = std::function<void(TServerClientWinSocket &)>;

    explicit TServerWinSocket(QObject *parent = nullptr);
    ~TServerWinSocket() override;

    // Opens the endpoint: TCP over IPv4, SO_REUSEADDR, listen queue of 5.
    // Raises ESocketError; on failure the socket is closed again.
    void Listen(const QString &address, quint16 port);
    // Releases every connection, last first, then closes the listener.
    void Close();
    bool listening() const { return listenFd_ >= 0; }

    int ActiveConnections() const { return static_cast<int>(connections_.size()); }
    // Raises EListError outside [0, ActiveConnections()).
    TServerClientWinSocket &Connections(int index) const;
    // Dotted decimal as the system reports it; empty without a socket.
    QString LocalAddress() const;
    quint16 LocalPort() const;

    void setReadHandler(ReadHandler handler) { readHandler_ = std::move(handler); }

    // Used by connections.
    EventPoller &poller() { return poller_; }
    void clientRead(TServerClientWinSocket &client);
    void scheduleRelease();

    void onEvents(std::uint32_t events) override;

private:
    void acceptPending();
    void pauseAccepting();
    void releaseClosed();

    EventPoller poller_;
    int listenFd_ = -1;
    std::vector<std::unique_ptr<TServerClientWinSocket>> connections_;
    ReadHandler readHandler_;
    QTimer *acceptResume_;
    bool releasePosted_ = false;
};
