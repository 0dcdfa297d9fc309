/*
 * Acts as the client of a running hub: it finds a subcommand among the arguments, sends it as one
 * line over the hub's control socket and prints the JSON reply, laid out for people or as it came.
 * The arguments are walked twice, first to decide whether they name a subcommand at all, then to
 * read its options; both walks use the same split list, so the index found by the first holds in
 * the second. The request then goes to the named socket, or to the likely places for the port in
 * turn. Failures are told on stderr, answers on stdout.
 */
#include "ControlCommand.h"

#include "ControlExchange.h"
#include "ControlPath.h"
#include "ServerSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// A new word also needs its number of values settled in wantsValue and, if it prints anything, a
// branch at the end of runControlCommand.
const QStringList kCommands{"clients", "kick", "deny", "allow", "status"};

// line is what the hub receives, such as 'kick 7' or 'status'. An empty socket means the hub is
// looked for by port.
struct Request {
    QString command;
    QByteArray line;
    quint16 port = kDefaultPort;
    QString socket;
    bool json = false;
};

int usage(const char *message)
{
    std::fprintf(stderr, "trelvana: %s (try --help)\n", message);
    return 2;
}

// The arguments with --port=N and --socket=PATH split in two, as the
// hub's own parser reads them.
QStringList splitValues(const QStringList &arguments)
{
    QStringList split;
    for (const QString &argument : arguments) {
        const qsizetype equals = argument.indexOf(u'=');
        // Without '=' the name is an empty view and the argument goes through whole; '--port=1024'
        // becomes '--port' and '1024'.
        const QStringView name = QStringView(argument).first(equals < 0 ? 0 : equals);
        if (name == u"--port" || name == u"--socket")
            split << name.toString() << argument.mid(equals + 1);
        else
            split << argument;
    }
    return split;
}

// The subcommand, before or after the options that go with it: the first
// word that is no option and no option's value. Nothing when that word is
// none of ours, there is none, or an option of the hub's comes first (its
// value might be any word: --room status): the arguments are the hub's.
std::optional<qsizetype> commandIndex(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--port" || argument == u"--socket") {
            // Steps over the value, so the word in '--socket status' is not taken for the command;
            // in '--port 2000 status' the result is index 3.
            ++i;
            continue;
        }
        if (argument == u"--json")
            continue;
        if (argument.startsWith(u'-') || !kCommands.contains(argument))
            return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// Asks the hub the request names, in the places it may be; one line on
// stderr when none answers whole.
std::optional<QByteArray> answerFor(const Request &request)
{
    if (!request.socket.isEmpty()) {
        const ControlExchange exchange = askControlSocket(request.socket, request.line);
        if (exchange.problem.isEmpty())
            return exchange.answer;
        // When nothing was reached, problem is worded to follow 'no hub answers at'; otherwise it
        // stands alone.
        std::fprintf(stderr, "trelvana: %s\n",
                     (exchange.reached ? exchange.problem : QStringLiteral("no hub answers at ") + exchange.problem)
                         .toLocal8Bit()
                         .constData());
        return std::nullopt;
    }
    QStringList looked;
    for (const ControlPlace &place : controlPlacesToAsk(request.port)) {
        if (place.socket.isEmpty()) {
            looked << place.problem;
            continue;
        }
        const ControlExchange exchange = askControlSocket(place.socket, request.line);
        if (exchange.problem.isEmpty())
            return exchange.answer;
        // A hub was reached but its answer is not whole. It may have acted on the line already, so
        // the search ends here instead of sending the command to a second place.
        if (exchange.reached) {
            std::fprintf(stderr, "trelvana: %s\n", exchange.problem.toLocal8Bit().constData());
            return std::nullopt;
        }
        looked << exchange.problem;
    }
    QString line = QStringLiteral("no hub answers on port %1; looked for %2").arg(request.port).arg(looked.join(u", "));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        line += QStringLiteral("; XDG_RUNTIME_DIR is not set");
    std::fprintf(stderr, "trelvana: %s\n", line.toLocal8Bit().constData());
    return std::nullopt;
}

QString table(const QJsonArray &clients)
{
    QList<QStringList> rows{{"ID", "ADDRESS", "PORT", "TRANSPORT", "CONNECTED", "IN", "OUT", "QUEUED", "STATE"}};
    for (const QJsonValue &value : clients) {
        const QJsonObject client = value.toObject();
        // 3725 seconds print as 1:02:05: 3725 / 3600 is 1, 62 % 60 is 2, 3725 % 60 is 5. Hours do
        // not wrap at a day, so 90000 gives 25:00:00.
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
    // The header row sets the number of columns, and widths is indexed by cell, so a client row
    // must not have more cells than the header.
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString text;
    for (const QStringList &row : rows) {
        QStringList cells;
        // The last column is not padded, which keeps trailing spaces out of the output.
        for (qsizetype i = 0; i < row.size(); ++i)
            cells << (i + 1 == row.size() ? row[i] : row[i].leftJustified(widths[i]));
        text += cells.join(QStringLiteral("  ")) + u'\n';
    }
    return text;
}

} // namespace

std::optional<int> runControlCommand(const QStringList &given)
{
    const QStringList arguments = splitValues(given);
    const std::optional<qsizetype> commandAt = commandIndex(arguments);
    if (!commandAt)
        return std::nullopt;
    Request request;
    request.command = arguments[*commandAt];
    QStringList values;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (i == *commandAt)
            continue;
        if (argument == u"--json") {
            request.json = true;
        } else if (argument == u"--port" || argument == u"--socket") {
            if (++i == arguments.size())
                return usage("--port and --socket want a value");
            if (argument == u"--socket") {
                request.socket = arguments[i];
                continue;
            }
            bool numeric = false;
            const uint port = arguments[i].toUInt(&numeric);
            // 0 is a valid --port for the hub itself, where it picks a free one, but it names no
            // running hub.
            if (!numeric || port == 0 || port > 65535)
                return usage("--port wants the hub's port, from 1 to 65535");
            request.port = quint16(port);
        } else if (argument.startsWith(u"--")) {
            return usage("unknown option");
        } else {
            values << argument;
        }
    }
    const QString &command = request.command;
    const bool wantsValue = command == u"kick" || command == u"deny" || command == u"allow";
    if (values.size() != (wantsValue ? 1 : 0))
        return usage(wantsValue ? "kick wants ID or ADDRESS, deny and allow a SPEC" : "unexpected argument");
    request.line = command.toLatin1();
    if (wantsValue)
        request.line += ' ' + values.first().toLatin1();

    const std::optional<QByteArray> answer = answerFor(request);
    if (!answer)
        return 1;
    QJsonParseError parsed{};
    const QJsonObject reply = QJsonDocument::fromJson(*answer, &parsed).object();
    // A JSON array parses without error yet yields an empty object, so both tests are needed.
    if (parsed.error != QJsonParseError::NoError || reply.isEmpty()) {
        std::fputs("trelvana: the hub's answer is not a JSON object\n", stderr);
        return 1;
    }
    // Looked at before --json, so a refusal leaves stdout empty and gives exit status 1 in either
    // form.
    if (reply.contains("error")) {
        std::fprintf(stderr, "trelvana: %s\n", reply.value("error").toString().toLocal8Bit().constData());
        return 1;
    }
    if (request.json) {
        std::fwrite(answer->constData(), 1, std::size_t(answer->size()), stdout);
        return 0;
    }
    // deny and allow print nothing here; exit status 0 is their answer.
    if (command == u"clients")
        std::fputs(table(reply.value("clients").toArray()).toLocal8Bit().constData(), stdout);
    else if (command == u"status")
        std::printf("%s\n", reply.value("status").toString().toLocal8Bit().constData());
    else if (command == u"kick")
        std::printf("%lld client(s) reset\n", reply.value("kicked").toInteger());
    return 0;
}
