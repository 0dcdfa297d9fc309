/*
 * Owns the connections and frees closed ones in a posted sweep. If that sweep arrives while the
 * poller is dispatching, it only sets sweepWanted_, and passDone posts it again.
 */
#include "ListedConnections.h"

#include "EListError.h"
#include "EventPoller.h"
#include "TServerClientWinSocket.h"

ListedConnections::ListedConnections(EventPoller &poller, Forget forget, Free free, QObject *parent)
    : QObject(parent), poller_(poller), forget_(std::move(forget)), free_(std::move(free))
{
}

ListedConnections::~ListedConnections() = default;

TServerClientWinSocket &ListedConnections::at(int index) const
{
    if (index < 0 || index >= count())
        throw EListError::indexOutOfBounds(index);
    return *connections_[std::size_t(index)];
}

TServerClientWinSocket &ListedConnections::add(std::unique_ptr<TServerClientWinSocket> client)
{
    connections_.push_back(std::move(client));
    return *connections_.back();
}

void ListedConnections::sweepSoon()
{
    sweepWanted_ = false;
    sweeping_.post();
}

void ListedConnections::passDone()
{
    if (sweepWanted_)
        sweepSoon();
}

void ListedConnections::sweepClosed()
{
    if (poller_.dispatching()) {
        sweepWanted_ = true; // passDone posts it again
        return;
    }
    sweep([](const TServerClientWinSocket &client) { return !client.connected(); });
}

void ListedConnections::sweep(const Chosen &chosen)
{
    // Runs before any connection is freed, so that chosen can still be asked about each of them.
    forget_(chosen);
    for (auto &client : connections_) {
        // A connection handed to free_ leaves a null slot. The slots are erased together after the
        // loop, which keeps the order of the rest.
        if (chosen(*client))
            free_(std::move(client));
    }
    std::erase_if(connections_, [](const auto &client) { return !client; });
}
