/*
 * Turns the hub's arguments into one of three results: filled options, a text to print, or a usage
 * error. Qt's parser splits the arguments; then the values are checked in a fixed order, and the
 * first complaint ends the work, so half-filled options are never handed out. The helpers for
 * option groups return an optional message, where nullopt means success, and write what they
 * accept through a reference. Nothing is printed here and the process is not ended. Files are read
 * as well: NATS credentials are checked and the TLS context is built during parsing.
 */
#include "CommandLine.h"

#include "IoThreadCount.h"
#include "NatsCredentials.h"

#include "TlsContext.h"
#include "WebHosts.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <climits>
#include <optional>

#ifndef TRELVANA_VERSION
#error "TRELVANA_VERSION is the project version, set by CMake"
#endif

namespace {

bool isAddress(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    in6_addr address{};
    return inet_pton(AF_INET, bytes.constData(), &address) == 1 || inet_pton(AF_INET6, bytes.constData(), &address) == 1;
}

// A limit of 0 would refuse every client: a hub nobody may reach is no
// setting anyone means, so it is refused like any other bad value.
std::optional<int> limitValue(const QString &text)
{
    bool numeric = false;
    const uint value = text.toUInt(&numeric);
    // The upper bound keeps the cast below exact: 2147483647 passes, while 2147483648 still parses
    // as a uint but is refused.
    if (!numeric || value < 1 || value > uint(INT_MAX))
        return std::nullopt;
    return int(value);
}

// Appends to ranges in the order given and stops at the first bad spec. Ranges accepted before it
// stay in the list; the caller then returns the error and drops the options they belong to. No
// specs at all is success.
std::optional<QString> parseRanges(const QString &option, const QStringList &specs,
                                   std::vector<AddressRange> &ranges)
{
    for (const QString &spec : specs) {
        // Name and spec enter the message through one two-argument arg call, so a '%1' typed in
        // the spec is printed as typed.
        const std::optional<AddressRange> range = AddressRange::parse(spec);
        if (!range)
            return QStringLiteral("--%1 wants an IPv4 or IPv6 address or CIDR range (ADDRESS/BITS), not '%2'")
                .arg(option, spec);
        ranges.push_back(*range);
    }
    return std::nullopt;
}

// The returned optional is a complaint, empty when there is none; limit is left as it was when the
// option is absent. For an option given twice, QCommandLineParser::value returns the last value.
std::optional<QString> parseLimit(const QCommandLineParser &parser, const QCommandLineOption &option,
                                  std::optional<int> &limit)
{
    if (!parser.isSet(option))
        return std::nullopt;
    // An empty limit after this line means the value was bad. The typed text is filled into the
    // message last, so a '%' in it is not taken for a marker.
    limit = limitValue(parser.value(option));
    if (!limit)
        return QStringLiteral("--%1 wants a number from 1 to %2, not '%3'")
            .arg(option.names().first())
            .arg(INT_MAX)
            .arg(parser.value(option));
    return std::nullopt;
}

// --cluster URL (repeated or comma-separated) and what goes with it. A URL
// that will not do is quoted without its user information: it may hold a
// password or a token.
std::optional<QString> parseCluster(const QCommandLineParser &parser, const QCommandLineOption &cluster,
                                    const QCommandLineOption &room, const QCommandLineOption &replicas,
                                    const QCommandLineOption &creds, const QCommandLineOption &ca,
                                    HubOptions &options)
{
    // isSet decides, not value: --room has a default, so its value reads 'trelvana' even when
    // nobody gave it. Without --cluster its companions are an error instead of being ignored in
    // silence.
    if (!parser.isSet(cluster)) {
        for (const QCommandLineOption *option : {&room, &replicas, &creds, &ca})
            if (parser.isSet(*option))
                return QStringLiteral("--%1 goes with --cluster").arg(option->names().first());
        return std::nullopt;
    }
    ClusterSettings settings;
    for (const QString &value : parser.values(cluster)) {
        for (const QString &text : value.split(u',', Qt::SkipEmptyParts)) {
            const QByteArray url = text.trimmed().toUtf8();
            const QUrl parsed = QUrl::fromEncoded(url, QUrl::StrictMode);
            if (!parsed.isValid() || (parsed.scheme() != u"nats" && parsed.scheme() != u"tls")
                || parsed.host().isEmpty() || !parsed.path().isEmpty() || parsed.hasQuery() || parsed.hasFragment())
                return QStringLiteral("--cluster wants nats://HOST:PORT or tls://HOST:PORT, not '%1'")
                    .arg(QString::fromUtf8(shownNatsUrl(url)));
            settings.servers.push_back(url);
        }
    }
    if (settings.servers.empty())
        return QStringLiteral("--cluster wants at least one URL");
    // Compiled once, on the first call that gets here. It admits ASCII alone, so the conversion to
    // Latin-1 below loses nothing; the default name goes through the same check.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!name.match(parser.value(room)).hasMatch())
        return QStringLiteral("--room wants 1 to 64 letters, digits, - or _, not '%1'").arg(parser.value(room));
    settings.room = parser.value(room).toLatin1();
    if (parser.isSet(replicas)) {
        bool numeric = false;
        settings.replicas = parser.value(replicas).toInt(&numeric);
        if (!numeric || settings.replicas < 1 || settings.replicas > kMaxReplicas)
            return QStringLiteral("--cluster-replicas wants a number from 1 to %1, not '%2'")
                .arg(kMaxReplicas)
                .arg(parser.value(replicas));
    }
    for (const auto &[option, file] : {std::pair{&creds, &settings.credentialsFile}, std::pair{&ca, &settings.caFile}}) {
        if (!parser.isSet(*option))
            continue;
        *file = parser.value(*option);
        if (!QFileInfo(*file).isReadable())
            return QStringLiteral("--%1: cannot read %2").arg(option->names().first(), *file);
    }
    if (!settings.credentialsFile.isEmpty()) {
        // Checked here, where a bad file is named: the NATS library says
        // only "Error" of most of what can be wrong with one.
        QFile file(settings.credentialsFile);
        // Starts as a fault and is overwritten once the file opens, so a failed open needs no
        // branch of its own. nullopt from credentialsFault is the one outcome that passes.
        std::optional<QByteArray> fault = QByteArray("it cannot be read");
        if (file.open(QIODevice::ReadOnly))
            fault = credentialsFault(file.read(kLargestCredentials + 1));
        if (fault)
            return QStringLiteral("--cluster-creds: %1 is not a NATS credentials file: %2")
                .arg(settings.credentialsFile, QString::fromUtf8(*fault));
    }
    // Stored after the last check, so an error return leaves no half-checked cluster in options.
    options.cluster = std::move(settings);
    return std::nullopt;
}

} // namespace

// An absent client CA arrives at fromFiles as an empty string. The exception passes through:
// parseCommandLine turns it into a UsageError, and any other caller has to deal with it too.
std::shared_ptr<TlsContext> readTlsFiles(const HubOptions::TlsFiles &files)
{
    return TlsContext::fromFiles(files.certificate.toStdString(), files.key.toStdString(),
                                 files.clientCa.toStdString());
}

// The first argument has to be the program's own name, as the parser skips it. Of several mistakes
// the earliest check wins: the parser's own complaints, then stray words, then the values, with
// the TLS files last.
CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // The usage text below is written out by hand: the parser's own needs an
    // application object, and which kind to make depends on these options.
    const QCommandLineOption headless(QStringLiteral("headless"));
    const ServerSettings defaults;
    // With a default in place, parser.value(port) yields a number even when the option is absent,
    // so the range check below needs no isSet before it. The same goes for --bind and --room.
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("N"),
                                  QString::number(defaults.port));
    const QCommandLineOption bind(QStringLiteral("bind"), QString(), QStringLiteral("ADDRESS"), defaults.address);
    const QCommandLineOption allow(QStringLiteral("allow"), QString(), QStringLiteral("SPEC"));
    const QCommandLineOption deny(QStringLiteral("deny"), QString(), QStringLiteral("SPEC"));
    const QCommandLineOption maxConns(QStringLiteral("max-conns"), QString(), QStringLiteral("N"));
    const QCommandLineOption maxPerAddress(QStringLiteral("max-per-address"), QString(), QStringLiteral("N"));
    const QCommandLineOption tlsPort(QStringLiteral("tls-port"), QString(), QStringLiteral("N"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption tlsClientCa(QStringLiteral("tls-client-ca"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption tlsOnly(QStringLiteral("tls-only"));
    const QCommandLineOption webPort(QStringLiteral("web-port"), QString(), QStringLiteral("N"));
    const QCommandLineOption webOrigin(QStringLiteral("web-origin"), QString(), QStringLiteral("ORIGIN"));
    const QCommandLineOption webHost(QStringLiteral("web-host"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption pageHistory(QStringLiteral("page-history"), QString(), QStringLiteral("BYTES,CHUNKS"));
    const QCommandLineOption metrics(QStringLiteral("metrics"), QString(), QStringLiteral("ADDRESS:PORT"));
    const QCommandLineOption threads(QStringLiteral("threads"), QString(), QStringLiteral("N"));
    const QCommandLineOption cluster(QStringLiteral("cluster"), QString(), QStringLiteral("URL"));
    const QCommandLineOption room(QStringLiteral("room"), QString(), QStringLiteral("NAME"), QStringLiteral("trelvana"));
    const QCommandLineOption clusterReplicas(QStringLiteral("cluster-replicas"), QString(), QStringLiteral("N"));
    const QCommandLineOption clusterCreds(QStringLiteral("cluster-creds"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption clusterCa(QStringLiteral("cluster-ca"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    // An option left out of this list is unknown to the parser, and typing it is an error.
    parser.addOptions({headless, port, bind, allow, deny, maxConns, maxPerAddress, tlsPort, tlsCert, tlsKey,
                       tlsClientCa, tlsOnly, webPort, webOrigin, webHost, pageHistory, metrics, threads, cluster, room,
                       clusterReplicas, clusterCreds, clusterCa, help, version});

    // parse reports a failure where process would print it and exit. An unknown option or a
    // missing value ends here even beside --help.
    if (!parser.parse(arguments))
        return UsageError{parser.errorText()};
    if (!parser.positionalArguments().isEmpty())
        return UsageError{QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())};
    // Comes before the values are checked, so '--port x --help' still shows the help. The arg
    // calls after the text fill %1 to %5 in turn, each taking the lowest marker left, so a new
    // marker needs its call in the matching place. The quoted '%' in the text is left alone
    // because no digit follows it.
    if (parser.isSet(help))
        return ShowText{QStringLiteral(
            "Usage: trelvana [--headless] [--port N] [--bind ADDRESS] [--allow SPEC]...\n"
            "                [--deny SPEC]... [--max-conns N] [--max-per-address N]\n"
            "                [--tls-port N --tls-cert FILE --tls-key FILE]\n"
            "                [--tls-client-ca FILE] [--tls-only]\n"
            "                [--web-port N [--web-origin ORIGIN]... [--web-host NAME]...\n"
            "                [--page-history BYTES,CHUNKS]]\n"
            "                [--metrics ADDRESS:PORT]\n"
            "                [--threads N] [--cluster URL [--room NAME]\n"
            "                [--cluster-replicas N] [--cluster-creds FILE]\n"
            "                [--cluster-ca FILE]]\n"
            "A text relay hub: every chunk a client sends is logged and relayed to every\n"
            "client; a chunk that begins with '%' brings the whole log to every client.\n"
            "\n"
            "  --headless           run without a window; no display needed\n"
            "  --port N             TCP port to listen on (default %1; 0 picks a free one)\n"
            "  --bind ADDRESS       IPv4 or IPv6 address to listen on (default %2,\n"
            "                       every IPv4 address; :: is every IPv4 and IPv6 address)\n"
            "  --allow SPEC         admit only peers in SPEC, an address or a CIDR range\n"
            "                       such as 10.0.0.0/8 or fd00::/8; may be repeated\n"
            "  --deny SPEC          refuse peers in SPEC, whatever --allow says; may be\n"
            "                       repeated\n"
            "  --max-conns N        refuse a new client while N are connected (N >= 1)\n"
            "  --max-per-address N  refuse a new client while N from its address are\n"
            "                       connected (N >= 1)\n"
            "  --tls-port N         also listen for TLS clients on port N, same address\n"
            "                       (0 picks a free one); they join the same room\n"
            "  --tls-cert FILE      the TLS certificate, PEM, chain allowed\n"
            "  --tls-key FILE       its private key, PEM\n"
            "  --tls-client-ca FILE admit only TLS clients whose certificate chains to\n"
            "                       this CA (PEM); others fail the handshake\n"
            "  --tls-only           no plain listener, whatever --port says: only TLS\n"
            "                       clients may join\n"
            "  --web-port N         also serve browsers on port N, same address (0 picks\n"
            "                       a free one): the page at /, its WebSocket at /ws;\n"
            "                       over TLS when --tls-port is given\n"
            "  --web-origin ORIGIN  let pages from ORIGIN (scheme://host[:port]) open\n"
            "                       a WebSocket too, beside the hub's own; may be repeated\n"
            "  --web-host NAME      a name (or address) browsers reach the hub by; requests\n"
            "                       for a Host that is not one of these, localhost or an\n"
            "                       address of this machine are refused; may be repeated\n"
            "  --page-history BYTES,CHUNKS  what is kept for pages that come back, at most\n"
            "                       (default: 16777216,100000; 0,0 keeps nothing)\n"
            "  --metrics ADDRESS:PORT  serve GET /metrics (Prometheus text) there, such as\n"
            "                       127.0.0.1:9464 or [::1]:9464 (port 0 picks one)\n"
            "  --threads N          I/O threads the clients are spread over, 1 to %3\n"
            "                       (default: %4 here; 1 with 1 or 2 cores, else the\n"
            "                       cores this process may use less one, at most %5);\n"
            "                       every client still gets the room's one order\n"
            "  --cluster URL        one room across hubs: its order is kept by a NATS\n"
            "                       JetStream stream at URL (nats://[USER:PASS@]HOST:PORT\n"
            "                       or tls://...); may be repeated or comma-separated\n"
            "  --room NAME          the room's name, the same on every hub of it (default\n"
            "                       trelvana; letters, digits, - and _)\n"
            "  --cluster-replicas N the servers of a NATS cluster that hold the room's\n"
            "                       stream, 1 to 5 (default 1), when this hub makes it\n"
            "  --cluster-creds FILE NATS credentials (a .creds file)\n"
            "  --cluster-ca FILE    the CA (PEM) the NATS servers' certificates chain to;\n"
            "                       the link then speaks TLS\n"
            "  --help               show this help and exit\n"
            "  --version            show the version and exit\n"
            "\n"
            "A refused client is reset at once and never listed; connected clients are\n"
            "never dropped for a limit. SIGTERM or SIGINT closes every connection and\n"
            "exits; SIGUSR1 prints the number of connected clients, and of refused and\n"
            "cut ones, on stderr; with --tls-port, SIGHUP reads the TLS files again.\n"
            "\n"
            "A running hub answers on its control socket:\n"
            "  trelvana clients|status [--json] [--port N]\n"
            "  trelvana kick ID|ADDRESS, trelvana deny SPEC, trelvana allow SPEC\n"
            "See trelvana(1).\n")
                            .arg(defaults.port)
                            .arg(defaults.address)
                            .arg(kMaxIoThreads)
                            .arg(defaultIoThreads())
                            .arg(kDefaultIoThreadsCap)};
    if (parser.isSet(version))
        return ShowText{QStringLiteral("trelvana " TRELVANA_VERSION "\n")};

    HubOptions options;
    options.headless = parser.isSet(headless);
    // Shared by several conversions below. toUInt sets it on success and on failure alike, so it
    // speaks for the latest conversion and must be tested before the next.
    bool numeric = false;
    // Read as a uint so that the range is tested before narrowing: 65536 cast straight to quint16
    // would be 0, which asks for a free port.
    const uint portNumber = parser.value(port).toUInt(&numeric);
    if (!numeric || portNumber > 65535)
        return UsageError{QStringLiteral("--port wants a number from 0 to 65535, not '%1'").arg(parser.value(port))};
    ServerSettings &server = options.server;
    server.port = static_cast<quint16>(portNumber);
    if (!isAddress(parser.value(bind)))
        return UsageError{QStringLiteral("--bind wants an IPv4 or IPv6 address, not '%1'").arg(parser.value(bind))};
    server.address = parser.value(bind);
    AdmissionPolicy &admission = server.admission;
    // The braces run all four calls, left to right, before the loop looks at a result; the
    // earliest complaint in the list is the one returned. Accepted values land in options through
    // the admission reference.
    for (const auto &error : {parseRanges(QStringLiteral("allow"), parser.values(allow), admission.allow),
                              parseRanges(QStringLiteral("deny"), parser.values(deny), admission.deny),
                              parseLimit(parser, maxConns, admission.maxConnections),
                              parseLimit(parser, maxPerAddress, admission.maxPerAddress)}) {
        if (error)
            return UsageError{*error};
    }
    // Has to precede the clearing of plain: --tls-only by itself would otherwise leave neither a
    // plain nor a TLS listener configured.
    for (const QCommandLineOption *option : {&tlsClientCa, &tlsOnly}) {
        if (parser.isSet(*option) && !parser.isSet(tlsPort))
            return UsageError{QStringLiteral("--%1 goes with --tls-port").arg(option->names().first())};
    }
    server.plain = !parser.isSet(tlsOnly);
    if (parser.isSet(metrics)) {
        // ADDRESS:PORT, an IPv6 address in brackets.
        const QString value = parser.value(metrics);
        // The last colon parts off the port: '[::1]:9464' gives '[::1]' and 9464, and the brackets
        // then go. In '::1:9464' the host '::1' still holds a colon, so it is cleared and fails
        // isAddress.
        const qsizetype colon = value.lastIndexOf(u':');
        QString host = value.left(colon);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(u':'))
            host.clear();
        // Without a colon, left(-1) and mid(0) both return the whole text, hence the explicit test
        // of colon. An empty host, as in ':9464', is refused: this option has no default address.
        const uint metricsPort = value.mid(colon + 1).toUInt(&numeric);
        if (colon < 0 || !numeric || metricsPort > 65535 || !isAddress(host))
            return UsageError{QStringLiteral("--metrics wants ADDRESS:PORT ([ADDRESS]:PORT for IPv6), not '%1'")
                                  .arg(value)};
        options.metrics = HubOptions::MetricsAddress{host, static_cast<quint16>(metricsPort)};
    }
    server.ioThreads = defaultIoThreads();
    if (parser.isSet(threads)) {
        const uint count = parser.value(threads).toUInt(&numeric);
        if (!numeric || count < 1 || count > uint(kMaxIoThreads))
            return UsageError{QStringLiteral("--threads wants a number from 1 to %1, not '%2'")
                                  .arg(kMaxIoThreads)
                                  .arg(parser.value(threads))};
        server.ioThreads = int(count);
    }
    if (const std::optional<QString> error = parseCluster(parser, cluster, room, clusterReplicas, clusterCreds, clusterCa,
                                                                  options))
        return UsageError{*error};
    for (const QCommandLineOption *option : {&webOrigin, &webHost, &pageHistory}) {
        if (parser.isSet(*option) && !parser.isSet(webPort))
            return UsageError{QStringLiteral("--%1 goes with --web-port").arg(option->names().first())};
    }
    if (parser.isSet(webPort)) {
        const uint webNumber = parser.value(webPort).toUInt(&numeric);
        if (!numeric || webNumber > 65535)
            return UsageError{
                QStringLiteral("--web-port wants a number from 0 to 65535, not '%1'").arg(parser.value(webPort))};
        // Filled as a local and moved into server.web after the last check, so a server.web that
        // is set has passed them all.
        WebEndpoint web{static_cast<quint16>(webNumber), {}, {}, {}};
        if (parser.isSet(pageHistory)) {
            const QStringList bounds = parser.value(pageHistory).split(u',');
            bool bytesNumeric = false;
            bool chunksNumeric = false;
            // QStringList::value gives an empty string past the end, so '16777216' alone fails the
            // second conversion instead of reading out of bounds. The size test is there for
            // '1,2,3', whose first two parts are both numbers.
            const qulonglong bytes = bounds.value(0).toULongLong(&bytesNumeric);
            const qulonglong chunks = bounds.value(1).toULongLong(&chunksNumeric);
            if (bounds.size() != 2 || !bytesNumeric || !chunksNumeric)
                return UsageError{QStringLiteral("--page-history wants BYTES,CHUNKS (two numbers), not '%1'")
                                      .arg(parser.value(pageHistory))};
            web.history = {std::size_t(bytes), std::size_t(chunks)};
        }
        for (const QString &origin : parser.values(webOrigin)) {
            const QUrl url(origin, QUrl::StrictMode);
            // An origin is a scheme, a host and maybe a port: nothing more.
            if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty()
                || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
                return UsageError{
                    QStringLiteral("--web-origin wants scheme://host[:port] (http or https), not '%1'").arg(origin)};
            web.origins.push_back(origin.toLatin1());
        }
        for (const QString &name : parser.values(webHost)) {
            // A host as a Host field names it, without a port; an IPv6
            // address with or without its brackets.
            const bool bareIpv6 = name.contains(u':') && isAddress(name);
            const QByteArray host = bareIpv6 ? '[' + name.toLatin1() + ']' : name.toLatin1();
            // Keeps ports out: 'hub.example:80' holds a colon, and '[::1]:80' does not end in a
            // bracket.
            const bool hostAlone = host.startsWith('[') ? host.endsWith(']') : !host.contains(':');
            // The last comparison admits ASCII alone: a letter such as 'é' is one byte in Latin-1
            // but two in UTF-8, so the two forms differ.
            if (!hostAlone || !parseHostField(host) || name.toLatin1() != name.toUtf8())
                return UsageError{
                    QStringLiteral("--web-host wants a host name or an IP address, not '%1'").arg(name)};
            web.hosts.push_back(host);
        }
        server.web = std::move(web);
    }
    // Any one of the three demands the other two; a certificate without a port would otherwise be
    // dropped unnoticed.
    if (parser.isSet(tlsPort) || parser.isSet(tlsCert) || parser.isSet(tlsKey)) {
        if (!parser.isSet(tlsPort) || !parser.isSet(tlsCert) || !parser.isSet(tlsKey))
            return UsageError{QStringLiteral("--tls-port, --tls-cert and --tls-key go together")};
        const uint tlsNumber = parser.value(tlsPort).toUInt(&numeric);
        if (!numeric || tlsNumber > 65535)
            return UsageError{
                QStringLiteral("--tls-port wants a number from 0 to 65535, not '%1'").arg(parser.value(tlsPort))};
        options.tlsFiles = HubOptions::TlsFiles{parser.value(tlsCert), parser.value(tlsKey), parser.value(tlsClientCa)};
        // TlsSetupError becomes a value here, so a caller learns of a bad TLS file through the
        // variant like any other mistake.
        try {
            server.tls = TlsEndpoint{static_cast<quint16>(tlsNumber), readTlsFiles(*options.tlsFiles)};
        } catch (const TlsSetupError &error) {
            return UsageError{QString::fromStdString(error.what()), false};
        }
        // A key others may read is no secret: the hub still starts, as
        // other servers do, but says so.
        const QFileInfo key(options.tlsFiles->key);
        // Mode 0600 stays quiet; 0640 or 0644 adds the warning.
        if (key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            options.warnings << QStringLiteral("the TLS key %1 is readable by other users than its owner")
                                    .arg(options.tlsFiles->key);
    }
    return options;
}
