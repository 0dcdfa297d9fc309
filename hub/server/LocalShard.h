#pragma once

#include "ConnectionShard.h"

class ShardRoom;

// The clients served on the room's own thread (one thread in all): what
// they do is told to the room at once, as it happens.
class LocalShard final : public ConnectionShard {
    Q_OBJECT
public:
    LocalShard(EventPoller &poller, ShardRoom &room, QObject *parent = nullptr);

private:
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override;
    void queueShrank(TServerClientWinSocket &client) override;
    void cutting(TServerClientWinSocket &client, CutReason reason) override;
    void handshakeFailed(TServerClientWinSocket &client) override;
    void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) override;
    void reportClosed(TServerClientWinSocket &client) override;

    ShardRoom &room_;
};
