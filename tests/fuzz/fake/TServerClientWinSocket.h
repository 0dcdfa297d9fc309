#pragma once

// Stands in for the hub's connection when the relay is fuzzed without
// sockets: it records every send, or fails the way a real one can.

#include <QByteArray>

#include <stdexcept>
#include <vector>

class TServerClientWinSocket {
public:
    enum class Fault {
        None,
        Closed, // listed but no longer connected: sends do nothing
        Fails,  // a send raises, as a reset peer's does
    };

    explicit TServerClientWinSocket(Fault fault) : fault_(fault) {}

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
