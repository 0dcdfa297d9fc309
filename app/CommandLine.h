#pragma once

#include "ClusterSettings.h"
#include "ServerSettings.h"
#include "TlsContext.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

// Without arguments the hub is the desktop program of old: a window,
// listening on 0.0.0.0:1024, admitting anyone. Everything else is opt-in.
struct HubOptions {
    bool headless = false;
    ServerSettings server;
    // Where the TLS endpoint's certificate, key and client CA come from, to
    // be read again on SIGHUP; empty client CA: none.
    struct TlsFiles {
        QString certificate, key, clientCa;
    };
    std::optional<TlsFiles> tlsFiles;
    // --metrics: where GET /metrics is served; none by default.
    struct MetricsAddress {
        QString address;
        quint16 port = 0;
    };
    std::optional<MetricsAddress> metrics;
    // --cluster: the room spans the hubs that name the same stream.
    std::optional<ClusterSettings> cluster;
    // Lines for stderr at start-up that stop nothing.
    QStringList warnings;
};

struct ShowText {
    QString text; // --help or --version: print it and exit 0
};

struct UsageError {
    QString message; // one line for stderr; exit 2
    bool pointToHelp = true; // false: the options were right, a file was not
};

using CommandLine = std::variant<HubOptions, ShowText, UsageError>;

CommandLine parseCommandLine(const QStringList &arguments);

// The TLS context the files make now; raises TlsSetupError (TlsContext.h).
std::shared_ptr<TlsContext> readTlsFiles(const HubOptions::TlsFiles &files);
