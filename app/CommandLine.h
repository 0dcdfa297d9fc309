#pragma once

#include "ServerSettings.h"

#include <QString>
#include <QStringList>

#include <variant>

// Without arguments the hub is the desktop program of old: a window,
// listening on 0.0.0.0:1024, admitting anyone. Everything else is opt-in.
struct HubOptions {
    bool headless = false;
    ServerSettings server;
};

struct ShowText {
    QString text; // --help or --version: print it and exit 0
};

struct UsageError {
    QString message; // one line for stderr; exit 2
};

using CommandLine = std::variant<HubOptions, ShowText, UsageError>;

CommandLine parseCommandLine(const QStringList &arguments);
