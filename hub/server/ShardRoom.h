#pragma once

#include "ConnectionTally.h"
#include "Replay.h"

class TServerClientWinSocket;

// What the shard on the room's own thread (LocalShard.h) tells the room of
// its clients, as it happens. A ThreadShard says the same through the
// room's mailbox (RoomEvent), a pass at a time.
class ShardRoom {
public:
    virtual void readable(TServerClientWinSocket &client) = 0;
    virtual void queueGrew(TServerClientWinSocket &client) = 0;
    virtual void queueShrank(TServerClientWinSocket &client) = 0;
    virtual void cutting(TServerClientWinSocket &client, CutReason reason) = 0;
    virtual void handshakeFailed(TServerClientWinSocket &client) = 0;
    virtual void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) = 0;
    virtual void closed(TServerClientWinSocket &client) = 0;

protected:
    ~ShardRoom() = default;
};
