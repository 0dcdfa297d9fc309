#include "CommandLine.h"

#include <QCommandLineParser>

#include <arpa/inet.h>

#ifndef TRELVANA_VERSION
#error "TRELVANA_VERSION is the project version, set by CMake"
#endif

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // The usage text below is written out by hand: the parser's own needs an
    // application object, and which kind to make depends on these options.
    const QCommandLineOption headless(QStringLiteral("headless"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("N"), QStringLiteral("1024"));
    const QCommandLineOption bind(QStringLiteral("bind"), QString(), QStringLiteral("IPV4"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({headless, port, bind, help, version});

    if (!parser.parse(arguments))
        return UsageError{parser.errorText()};
    if (!parser.positionalArguments().isEmpty())
        return UsageError{QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())};
    if (parser.isSet(help))
        return ShowText{QStringLiteral(
            "Usage: trelvana [--headless] [--port N] [--bind IPV4]\n"
            "A text relay hub: every chunk a client sends is logged and relayed to every\n"
            "client; a chunk that begins with '%' brings the whole log to every client.\n"
            "\n"
            "  --headless    run without a window; no display needed\n"
            "  --port N      TCP port to listen on (default 1024; 0 picks a free one)\n"
            "  --bind IPV4   address to listen on (default 0.0.0.0, every address)\n"
            "  --help        show this help and exit\n"
            "  --version     show the version and exit\n"
            "\n"
            "SIGTERM or SIGINT closes every connection and exits; SIGUSR1 prints the\n"
            "number of connected clients on stderr. See trelvana(1).\n")};
    if (parser.isSet(version))
        return ShowText{QStringLiteral("trelvana " TRELVANA_VERSION "\n")};

    HubOptions options;
    options.headless = parser.isSet(headless);
    bool numeric = false;
    const uint portNumber = parser.value(port).toUInt(&numeric);
    if (!numeric || portNumber > 65535)
        return UsageError{QStringLiteral("--port wants a number from 0 to 65535, not '%1'").arg(parser.value(port))};
    options.port = static_cast<quint16>(portNumber);
    in_addr address{};
    if (inet_pton(AF_INET, parser.value(bind).toLatin1().constData(), &address) != 1)
        return UsageError{QStringLiteral("--bind wants an IPv4 address, not '%1'").arg(parser.value(bind))};
    options.bindAddress = parser.value(bind);
    return options;
}
