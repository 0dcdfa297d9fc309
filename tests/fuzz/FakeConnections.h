#pragma once

// A list of connections for the relay when it is fuzzed without sockets:
// each entry records every send, or fails the way a real one can.

#include <QByteArray>

#include <vector>

class FakeConnection {
public:
    enum class Fault {
        None,
        Closed, // listed but no longer connected: sends do nothing
        Fails,  // a send fails, as a reset peer's does
    };

    explicit FakeConnection(Fault fault) : fault_(fault) {}

    bool SendText(const QByteArray &data)
    {
        if (fault_ == Fault::None)
            sent.push_back(data);
        return fault_ == Fault::None;
    }

    Fault fault() const { return fault_; }
    std::vector<QByteArray> sent;

private:
    Fault fault_;
};

// The relay's view of TServerWinSocket: a count and entries by index.
class FakeConnectionList {
public:
    int ActiveConnections() const { return int(connections.size()); }
    FakeConnection &Connections(int index) { return connections.at(std::size_t(index)); }

    std::vector<FakeConnection> connections;
};
