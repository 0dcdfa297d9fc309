#pragma once

#include "ConnectionTally.h"
#include "Replay.h"

#include <QByteArray>

#include <optional>

class TServerClientWinSocket;

// What a connection shard (ConnectionShard.h) needs of the room it serves,
// always on the room's thread: a shard on that thread reports its clients
// here as it goes, one on an I/O thread through the room's mailbox; and a
// remote client's room-side requests end here.
class ShardRoom {
public:
    virtual void readable(TServerClientWinSocket &client) = 0;
    virtual void queueGrew(TServerClientWinSocket &client) = 0;
    virtual void queueShrank(TServerClientWinSocket &client) = 0;
    virtual void cutting(TServerClientWinSocket &client, CutReason reason) = 0;
    virtual void handshakeFailed(TServerClientWinSocket &client) = 0;
    virtual void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) = 0;
    virtual void closed(TServerClientWinSocket &client) = 0;

    virtual QByteArray takeArrival(TServerClientWinSocket &client) = 0;
    virtual std::optional<char> firstArrival(const TServerClientWinSocket &client) const = 0;
    virtual void readingReleased(TServerClientWinSocket &client) = 0;
    virtual void requestCut(TServerClientWinSocket &client, CutReason reason) = 0;
    virtual void requestClose(TServerClientWinSocket &client) = 0;

protected:
    ~ShardRoom() = default;
};
