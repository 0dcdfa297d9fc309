#pragma once

// Stands in for the hub's connection list when the relay is fuzzed.

#include "TServerClientWinSocket.h"

#include <vector>

class TServerWinSocket {
public:
    int ActiveConnections() const { return int(connections.size()); }
    TServerClientWinSocket &Connections(int index) { return connections.at(std::size_t(index)); }

    std::vector<TServerClientWinSocket> connections;
};
