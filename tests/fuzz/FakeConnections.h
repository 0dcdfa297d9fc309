#pragma once

// A list of connections for the relay when it is fuzzed without sockets:
// each entry records every send, or fails the way a real one can.

#include <QByteArray>

#include <stdexcept>
#include <vector>

class FakeConnection {
public:
    enum class Fault {
        None,
        Closed, // listed but no longer connected: sends do nothing
        Fails,  // a send raises, as a reset peer's does
    };

    explicit FakeConnection(Fault fault) : fault_(fault) {}

    void SendText(const QByteArray &data)
    {
        if (fault_ == Fault::Fails)
            throw std::runtime_error("Windows socket error: Connection reset by peer (104), on API 'send'");
        if (fault_ == Fault::None)
            sent.push_back(data);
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
