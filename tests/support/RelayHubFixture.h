#pragma once

// A hub in the test's own process: the server component on a free loopback
// port (or as the settings given say), a message log, and the relay bound to
// them as the program binds them. A test that installs its own read handler
// calls clientRead() to relay as the program does.

#include "LoopbackClient.h"
#include "LoopbackSettings.h"
#include "MessageLog.h"
#include "Relay.h"
#include "RelayHub.h"
#include "TServerSocket.h"

#include <memory>
#include <vector>

struct RelayHubFixture {
    TServerSocket server;
    MessageLog log;

    explicit RelayHubFixture(const ServerSettings &settings = loopbackSettings())
    {
        server.configure(settings);
        openRelayHub(server, log);
    }

    void clientRead(TServerClientWinSocket &socket) { relayClientRead(server, log, socket); }
    quint16 port() const { return server.Socket().LocalPort(); }
    int connections() const { return server.Socket().ActiveConnections(); }

    // Connects n clients and waits until the hub has accepted them all.
    std::vector<std::unique_ptr<LoopbackClient>> connect(int n)
    {
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        const int before = connections();
        for (int i = 0; i < n; ++i)
            clients.push_back(std::make_unique<LoopbackClient>(port()));
        pumpUntil([&] { return connections() == before + n; });
        return clients;
    }
};
