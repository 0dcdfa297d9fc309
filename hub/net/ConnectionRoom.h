#pragma once

#include "ConnectionTally.h"

#include <QByteArray>

#include <optional>

class TServerClientWinSocket;

// What a connection served on an I/O thread asks of the room that decides
// for it, always on the room's thread: the chunks its thread read and
// handed over, and what only its thread may carry out. A connection asks
// the room directly (ConnectionOwner::room()); its owner passes nothing on.
class ConnectionRoom {
public:
    // The next of the chunks its thread read and handed over (empty when
    // none waits), and its first byte.
    virtual QByteArray takeArrival(TServerClientWinSocket &client) = 0;
    virtual std::optional<char> firstArrival(const TServerClientWinSocket &client) const = 0;
    // The room gave back the last hold on the client's reading.
    virtual void readingUnheld(TServerClientWinSocket &client) = 0;
    // The room asks that the client be reset for `reason`, or closed in order.
    virtual void requestCut(TServerClientWinSocket &client, CutReason reason) = 0;
    virtual void requestClose(TServerClientWinSocket &client) = 0;

protected:
    ~ConnectionRoom() = default;
};
