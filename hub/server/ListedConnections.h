#pragma once

#include "PostOnce.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class EventPoller;
class TServerClientWinSocket;

// The room's connections in order of acceptance, read by count and 0-based
// index. A closed connection stays listed, not connected, until the posted
// sweep frees it, so a loop over the list never sees it change under it.
// The sweep never runs while an event batch is being handled (a modal box
// inside a handler runs nested batches): those still hold pointers to the
// connections.
class ListedConnections final : public QObject {
    Q_OBJECT
public:
    using Chosen = std::function<bool(const TServerClientWinSocket &)>;
    // Before a sweep frees the connections `chosen` says, everything that
    // names them forgets them, once for all (closing many stays linear);
    // then each goes to `free`, which frees it or has it freed.
    using Forget = std::function<void(const Chosen &chosen)>;
    using Free = std::function<void(std::unique_ptr<TServerClientWinSocket> client)>;

    ListedConnections(EventPoller &poller, Forget forget, Free free, QObject *parent = nullptr);
    ~ListedConnections() override;

    int count() const { return int(connections_.size()); }
    bool empty() const { return connections_.empty(); }
    // Raises EListError outside [0, count()).
    TServerClientWinSocket &at(int index) const;
    TServerClientWinSocket &add(std::unique_ptr<TServerClientWinSocket> client);

    // A connection closed: the sweep is posted.
    void sweepSoon();
    // The poller's pass is over: a sweep that came during it is posted again.
    void passDone();
    // Frees the connections `chosen` says, all closed, now.
    void sweep(const Chosen &chosen);

private:
    void sweepClosed();

    EventPoller &poller_;
    Forget forget_;
    Free free_;
    std::vector<std::unique_ptr<TServerClientWinSocket>> connections_;
    PostOnce sweeping_{this, [this] { sweepClosed(); }};
    // A posted sweep came while the poller was dispatching.
    bool sweepWanted_ = false;
};
