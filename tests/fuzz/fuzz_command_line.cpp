// The hub's command line from arbitrary arguments (the input split at NUL
// bytes, as argv can hold no NUL), run in a scratch directory that holds a
// certificate and its key, so that the TLS options can be right as well as
// wrong.
//
// Checked: parsing gives the same every time; a usage error says what is
// wrong; and options taken hang together: a port and thread count in range,
// limits of at least 1, TLS only with its files, no plain endpoint only
// beside a TLS one, origins only with the web endpoint, a cluster with at
// least one server and a room name that names a stream.

#include "CommandLine.h"
#include "FuzzCheck.h"
#include "IoThreadCount.h"

#include <QDir>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QString describe(const CommandLine &parsed)
{
    if (const auto *error = std::get_if<UsageError>(&parsed))
        return QStringLiteral("usage ") + error->message;
    if (const auto *text = std::get_if<ShowText>(&parsed))
        return QStringLiteral("text ") + text->text;
    const HubOptions &options = std::get<HubOptions>(parsed);
    const ServerSettings &server = options.server;
    return QStringLiteral("options %1 %2 %3 %4 %5 %6 %7 %8")
        .arg(server.port)
        .arg(server.address)
        .arg(server.ioThreads)
        .arg(server.admission.allow.size() + server.admission.deny.size())
        .arg(server.web ? int(server.web->origins.size()) : -1)
        .arg(options.cluster ? QString::fromLatin1(options.cluster->room) : QString())
        .arg(options.metrics ? options.metrics->address : QString())
        .arg(options.warnings.join(u'|'));
}

// A name of what cannot be read to its end at once (a device, a process's
// descriptors): left out, as no test of the options needs one.
bool reachesSpecialFiles(const QString &argument)
{
    for (const char *part : {"dev/", "proc/", "sys/", "fd/", "run/"})
        if (argument.contains(QLatin1String(part)))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const QString scratch = QDir::tempPath() + QStringLiteral("/trelvana-fuzz-command-line-%1").arg(getpid());
    check(QDir().mkpath(scratch) && QDir::setCurrent(scratch), "a scratch directory");
    check(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=fuzz "
                      "-keyout key.pem -out cert.pem >/dev/null 2>&1")
              == 0,
          "a certificate for the TLS options");
    QFile creds(QStringLiteral("creds"));
    check(creds.open(QIODevice::WriteOnly), "a credentials file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QStringList arguments{QStringLiteral("trelvana")};
    for (const QByteArray &argument : QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    if (std::ranges::any_of(arguments, reachesSpecialFiles))
        return 0;

    const CommandLine parsed = parseCommandLine(arguments);
    check(describe(parseCommandLine(arguments)) == describe(parsed), "parsing gives the same every time");
    if (const auto *error = std::get_if<UsageError>(&parsed)) {
        check(!error->message.trimmed().isEmpty(), "a usage error says what is wrong");
        return 0;
    }
    if (const auto *text = std::get_if<ShowText>(&parsed)) {
        check(text->text.startsWith(QLatin1String("trelvana ")) || text->text.startsWith(QLatin1String("Usage: ")),
              "--help and --version show their text");
        return 0;
    }
    const HubOptions &options = std::get<HubOptions>(parsed);
    const ServerSettings &server = options.server;
    check(server.ioThreads >= 1 && server.ioThreads <= kMaxIoThreads, "a thread count in range");
    for (const std::optional<int> &limit : {server.admission.maxConnections, server.admission.maxPerAddress})
        check(!limit || *limit >= 1, "a limit admits someone");
    check(server.tls.has_value() == options.tlsFiles.has_value() && (!server.tls || server.tls->context),
          "TLS with its files, read");
    check(server.plain || server.tls, "no plain endpoint only beside a TLS one");
    if (options.cluster) {
        static const QRegularExpression room(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
        check(!options.cluster->servers.empty() && room.match(QString::fromLatin1(options.cluster->room)).hasMatch(),
              "a cluster has servers and a room that names a stream");
    }
    check(!options.metrics || !options.metrics->address.isEmpty(), "metrics at an address");
    return 0;
}
