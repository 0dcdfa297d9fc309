#pragma once

#include "AdmissionPolicy.h"
#include "PageHistory.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TlsContext;

// A TLS endpoint beside the plain one, on the same address.
struct TlsEndpoint {
    quint16 port = 0;
    std::shared_ptr<TlsContext> context;
};

// An endpoint for browsers beside the others, on the same address: the
// page over HTTP and WebSocket clients; `origins` lists the pages of other
// origins that may open a WebSocket, `hosts` the names (or addresses) a
// request may give the hub besides its own addresses and localhost.
struct WebEndpoint {
    quint16 port = 0;
    std::vector<QByteArray> origins;
    std::vector<QByteArray> hosts;
    // What is kept for pages that come back.
    PageHistory::Bounds history;
};

// The stored layout's endpoint: port 1024 on every IPv4 address. The one
// place these defaults are written; the component, the settings and the
// command line take them from here.
inline constexpr quint16 kDefaultPort = 1024;
inline constexpr char kDefaultAddress[] = "0.0.0.0";

// Everything the server component is given before it opens its endpoint,
// in one value, so that the window and the headless hub take the same.
// The defaults admit anyone.
struct ServerSettings {
    // false: no plain endpoint, only the TLS one.
    bool plain = true;
    quint16 port = kDefaultPort;
    QString address = QString::fromLatin1(kDefaultAddress);
    AdmissionPolicy admission;
    std::optional<TlsEndpoint> tls;
    std::optional<WebEndpoint> web;
    // I/O threads the clients are spread over; 1 serves them on the
    // room's own thread.
    int ioThreads = 1;
};
