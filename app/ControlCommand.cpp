/*
 * Carries out a subcommand against a hub that is already running. The arguments become a Request,
 * its line goes to a Unix socket, and the JSON that comes back decides what is printed and the
 * exit status. runControlCommand tries the candidate sockets in turn through ask() and stops at
 * the first that answers; table() lays out the client list. Answers go to stdout and complaints to
 * stderr, so the output can be piped.
 */
#include "ControlCommand.h"

#include "ControlPath.h"
#include "ServerSettings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The limit for each wait, not for the whole answer: it starts afresh after every piece received.
constexpr int kAnswerTimeMs = 10000;

// A socket path, when given, replaces the search by port.
struct Request {
    QByteArray line;
    quint16 port = kDefaultPort;
    QString socket;
    bool json = false;
};

// Returns the exit status for a bad command line, so that a caller can report and leave in one
// statement.
int usage(const char *message)
{
    std::fprintf(stderr, "trelvana: %s (try --help)\n", message);
    return 2;
}

// One request, one answer, over the socket at `path`; empty when nothing
// answers there.
QByteArray ask(const QString &path, const QByteArray &line, QString &why)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps a byte of sun_path for the terminating zero, which memcpy does not copy and the
    // zeroed structure supplies. With the 108 bytes Linux has, a name of 107 fits and one of 108
    // does not.
    if (std::size_t(name.size()) >= sizeof address.sun_path) {
        why = QStringLiteral("%1: the path is too long").arg(path);
        return {};
    }
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // errno is read before close(), which could overwrite it.
        why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    // The newline ends the request. MSG_NOSIGNAL keeps a hub that has hung up from ending this
    // process with SIGPIPE.
    const QByteArray request = line + '\n';
    (void)::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL);
    QByteArray answer;
    char buffer[4096];
    // A stream may deliver the answer in pieces, so this reads on until the hub closes its end. A
    // timeout or an error ends the loop too, and what has arrived by then is kept.
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kAnswerTimeMs) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, got);
    }
    ::close(fd);
    if (answer.isEmpty())
        why = QStringLiteral("%1: the hub gave no answer").arg(path);
    return answer;
}

// Works in two passes, since a column's width is known only after all rows are built, the heading
// included. The last column is not padded, so lines carry no trailing blanks. A key missing from a
// client's JSON shows as 0 or as an empty cell.
QString table(const QJsonArray &clients)
{
    QList<QStringList> rows{{"ID", "ADDRESS", "PORT", "TRANSPORT", "CONNECTED", "IN", "OUT", "QUEUED", "STATE"}};
    for (const QJsonValue &value : clients) {
        const QJsonObject client = value.toObject();
        // Shown as hours, minutes and seconds: 3725 gives 1:02:05. Hours are not folded into days,
        // so 90000 gives 25:00:00.
        const qint64 seconds = client.value("connected_seconds").toInteger();
        rows << QStringList{QString::number(client.value("id").toInteger()),
                            client.value("address").toString(),
                            QString::number(client.value("port").toInt()),
                            client.value("transport").toString(),
                            QStringLiteral("%1:%2:%3")
                                .arg(seconds / 3600)
                                .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
                                .arg(seconds % 60, 2, 10, QChar(u'0')),
                            QString::number(client.value("bytes_in").toInteger()),
                            QString::number(client.value("bytes_out").toInteger()),
                            QString::number(client.value("queued").toInteger()),
                            client.value("state").toString()};
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString text;
    for (const QStringList &row : rows) {
        QStringList cells;
        for (qsizetype i = 0; i < row.size(); ++i)
            cells << (i + 1 == row.size() ? row[i] : row[i].leftJustified(widths[i]));
        text += cells.join(QStringLiteral("  ")) + u'\n';
    }
    return text;
}

} // namespace

std::optional<int> runControlCommand(const QStringList &arguments)
{
    static const QStringList kCommands{"clients", "kick", "deny", "allow", "status"};
    // Only the first argument after the program's name is looked at, so a subcommand must come
    // before its options.
    if (arguments.size() < 2 || !kCommands.contains(arguments[1]))
        return std::nullopt;
    const QString &command = arguments[1];
    Request request;
    QStringList values;
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--json") {
            request.json = true;
        } else if (argument == u"--port" || argument == u"--socket") {
            // Steps onto the option's value, so the loop does not meet it again as an argument of
            // its own.
            if (++i == arguments.size())
                return usage("--port and --socket want a value");
            if (argument == u"--socket") {
                request.socket = arguments[i];
                continue;
            }
            bool numeric = false;
            const uint port = arguments[i].toUInt(&numeric);
            // Port 0 is refused here, unlike at a hub's start, because it names no running hub's
            // socket.
            if (!numeric || port == 0 || port > 65535)
                return usage("--port wants the hub's port, from 1 to 65535");
            request.port = quint16(port);
        } else if (argument.startsWith(u"--")) {
            return usage("unknown option");
        } else {
            values << argument;
        }
    }
    const bool wantsValue = command == u"kick" || command == u"deny" || command == u"allow";
    if (values.size() != (wantsValue ? 1 : 0))
        return usage(wantsValue ? "kick wants ID or ADDRESS, deny and allow a SPEC" : "unexpected argument");
    request.line = command.toLatin1();
    if (wantsValue)
        request.line += ' ' + values.first().toLatin1();

    const QStringList candidates =
        request.socket.isEmpty() ? controlSocketCandidates(request.port) : QStringList{request.socket};
    QByteArray answer;
    QStringList tried;
    // Each failure leaves its reason, so the final message can name every path that was tried.
    for (const QString &path : candidates) {
        QString why;
        answer = ask(path, request.line, why);
        if (!answer.isEmpty())
            break;
        tried << why;
    }
    if (answer.isEmpty()) {
        std::fprintf(stderr, "trelvana: no hub answers on port %u (%s)\n", request.port,
                     tried.join(QStringLiteral("; ")).toLocal8Bit().constData());
        return 1;
    }
    const QJsonObject reply = QJsonDocument::fromJson(answer.trimmed()).object();
    // Tested before --json, so a refusal goes to stderr with status 1 in either format.
    if (reply.contains("error")) {
        std::fprintf(stderr, "trelvana: %s\n", reply.value("error").toString().toLocal8Bit().constData());
        return 1;
    }
    if (request.json) {
        std::fputs(answer.constData(), stdout);
        return 0;
    }
    // deny and allow print nothing on success; their exit status says it.
    if (command == u"clients")
        std::fputs(table(reply.value("clients").toArray()).toLocal8Bit().constData(), stdout);
    else if (command == u"status")
        std::printf("%s\n", reply.value("status").toString().toLocal8Bit().constData());
    else if (command == u"kick")
        std::printf("%lld client(s) reset\n", reply.value("kicked").toInteger());
    return 0;
}
