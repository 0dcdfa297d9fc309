#include "LocalShard.h"

#include "ShardRoom.h"

LocalShard::LocalShard(EventPoller &poller, ShardRoom &room, QObject *parent)
    : ConnectionShard(poller, nullptr, parent), room_(room)
{
}

void LocalShard::readable(TServerClientWinSocket &client)
{
    room_.readable(client);
}

void LocalShard::queueGrew(TServerClientWinSocket &client)
{
    room_.queueGrew(client);
}

void LocalShard::queueShrank(TServerClientWinSocket &client)
{
    room_.queueShrank(client);
}

void LocalShard::cutting(TServerClientWinSocket &client, CutReason reason)
{
    room_.cutting(client, reason);
}

void LocalShard::handshakeFailed(TServerClientWinSocket &client)
{
    room_.handshakeFailed(client);
}

void LocalShard::replayWanted(TServerClientWinSocket &client, ReplayAsk ask)
{
    room_.replayWanted(client, std::move(ask));
}

void LocalShard::reportClosed(TServerClientWinSocket &client)
{
    room_.closed(client);
}
