#pragma once

// What the cluster cases share: the messages senders send (each numbered
// per sender, so that one lost, repeated or out of order shows), the log
// model a history reply must match, the checks of every client's bytes,
// the senders that wait for their echo and those that keep a pace, and
// the hubs' start-up lines.

#include "HubProcess.h"
#include "LoopbackClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>

#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// A bound for one step (a hub's start, a stream reaching every client) on a
// busy machine; a case that works takes a small part of it.
inline constexpr int kStepMs = 20000;
inline const QByteArray kMarker("00000000000000@");
// Every message a case sends ends so; none holds it elsewhere, so a client's
// bytes split back into messages however TCP joined or cut them.
inline const QByteArray kEnd("#\n");

using ClientList = std::vector<std::unique_ptr<LoopbackClient>>;
using HubList = std::vector<std::unique_ptr<HubProcess>>;

inline QByteArray printable(QByteArrayView bytes)
{
    QByteArray out;
    for (const char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
            out += "\\x" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

// Where two byte strings part, with a little of each from there.
inline QString firstDifference(const QByteArray &got, const QByteArray &wanted)
{
    qsizetype at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
        ++at;
    if (at == got.size() && at == wanted.size())
        return QStringLiteral("no difference");
    return QStringLiteral("%1 bytes against %2 wanted; they part at byte %3: got \"%4\", wanted \"%5\"")
        .arg(got.size())
        .arg(wanted.size())
        .arg(at)
        .arg(QString::fromLatin1(printable(got.mid(std::max<qsizetype>(0, at - 20), 100))),
             QString::fromLatin1(printable(wanted.mid(std::max<qsizetype>(0, at - 20), 100))));
}

// Message n of sender s: its own text, so that a message lost, repeated,
// altered or out of order shows. Lengths run from one row of the headless
// log to three, some hold a CR LF (two lines of the log), two (an empty
// line between), a lone CR or UTF-8, so that the log's line and row
// counting is exercised.
inline QByteArray message(int sender, int n)
{
    QByteArray text = "S" + QByteArray::number(sender) + "." + QByteArray::number(n) + " ";
    const int filler = (n * 37 + sender * 11) % 150;
    for (int i = 0; i < filler; ++i)
        text += char('a' + (i + n) % 26);
    if (n % 7 == 3)
        text += "\r\nand a second line";
    if (n % 11 == 5)
        text += "\ra lone CR";
    if (n % 13 == 6)
        text += "\xc3\xa9t\xc3\xa9";
    if (n % 17 == 9)
        text += "\r\n\r\nafter an empty line";
    return text + kEnd;
}

// The message log as the relay defines it: each chunk a line (chunk + CR LF
// after an empty log or one ending with CR LF, else CR LF + chunk); the
// headless hub counts a line between two CR LFs as one row per started 64
// bytes, an empty one as one row, the empty text after the last CR LF as
// none; the log is emptied once it holds more than 200 rows, the chunk
// that made it so included.
class LogModel {
public:
    void append(QByteArrayView chunk)
    {
        if (text_.isEmpty() || text_.endsWith("\r\n"))
            text_.append(chunk).append("\r\n");
        else
            text_.append("\r\n").append(chunk);
        if (rows(text_) > 200) {
            text_.clear();
            ++clears_;
        }
    }
    const QByteArray &text() const { return text_; }
    int clears() const { return clears_; }

private:
    static qsizetype rows(QByteArrayView text)
    {
        const auto rowsOf = [](qsizetype length) { return length == 0 ? 1 : (length + 63) / 64; };
        qsizetype total = 0;
        qsizetype start = 0;
        for (qsizetype end; (end = text.indexOf("\r\n", start)) >= 0; start = end + 2)
            total += rowsOf(end - start);
        if (start < text.size())
            total += rowsOf(text.size() - start);
        return total;
    }

    QByteArray text_;
    int clears_ = 0;
};

// A client's bytes read back from the start of the room's stream (the log
// empty): messages, each up to kEnd, and history replies, each of which must
// be the marker and the log that the messages before it make.
struct Replay {
    QList<QByteArray> messages;
    int replies = 0;
    int clears = 0;
    QByteArray log;
    QString fault; // empty when the bytes are what the rules make of them
};

inline Replay replay(const QByteArray &stream)
{
    Replay result;
    LogModel log;
    qsizetype at = 0;
    while (at < stream.size() && result.fault.isEmpty()) {
        if (QByteArrayView(stream).sliced(at).startsWith(kMarker)) {
            const QByteArray wanted = kMarker + log.text();
            const QByteArray got = stream.mid(at, wanted.size());
            if (got != wanted)
                result.fault = QStringLiteral("history reply %1, at byte %2, is not the log of the stream before it: %3")
                                   .arg(result.replies + 1)
                                   .arg(at)
                                   .arg(firstDifference(got, wanted));
            at += wanted.size();
            ++result.replies;
            continue;
        }
        const qsizetype end = stream.indexOf(kEnd, at);
        if (end < 0) {
            result.fault = QStringLiteral("bytes that end no message at byte %1: \"%2\"")
                               .arg(at)
                               .arg(QString::fromLatin1(printable(stream.mid(at, 100))));
            break;
        }
        const QByteArray chunk = stream.mid(at, end + kEnd.size() - at);
        result.messages.append(chunk);
        log.append(chunk);
        at = end + kEnd.size();
    }
    result.clears = log.clears();
    result.log = log.text();
    return result;
}

inline QList<QByteArray> messagesIn(const QByteArray &stream)
{
    QList<QByteArray> messages;
    qsizetype at = 0;
    for (qsizetype end; (end = stream.indexOf(kEnd, at)) >= 0; at = end + kEnd.size())
        messages.append(stream.mid(at, end + kEnd.size() - at));
    return messages;
}

// Empty when `messages` hold, for each sender of `counts`, its messages
// 0..count-1 once each, in order, and unaltered; else what is wrong. Lines
// of no sender (the cases' own markers) are passed over.
inline QString senderFault(const QList<QByteArray> &messages, const std::map<int, int> &counts)
{
    static const QRegularExpression id(QStringLiteral("^S(\\d+)\\.(\\d+) "));
    std::map<int, int> next;
    for (const QByteArray &text : messages) {
        const QRegularExpressionMatch match = id.match(QString::fromLatin1(text.left(24)));
        if (!match.hasMatch())
            continue;
        const int sender = match.captured(1).toInt();
        const int n = match.captured(2).toInt();
        if (!counts.contains(sender))
            return QStringLiteral("a message of no sender: \"%1\"").arg(QString::fromLatin1(printable(text)));
        if (n != next[sender])
            return QStringLiteral("sender %1's message %2 came where its message %3 was due (%4)")
                .arg(sender)
                .arg(n)
                .arg(next[sender])
                .arg(n < next[sender] ? QStringLiteral("a repeat") : QStringLiteral("one lost or out of order"));
        if (text != message(sender, n))
            return QStringLiteral("sender %1's message %2 came altered: \"%3\"")
                .arg(sender)
                .arg(n)
                .arg(QString::fromLatin1(printable(text)));
        ++next[sender];
    }
    for (const auto &[sender, count] : counts) {
        if (next[sender] != count)
            return QStringLiteral("only %1 of sender %2's %3 messages came").arg(next[sender]).arg(sender).arg(count);
    }
    return {};
}

// Reads what has come for every client, waiting up to waitMs for any of
// them; Qt's loop runs too, so the hubs' and servers' processes are read.
inline void pollAll(const std::vector<LoopbackClient *> &clients, int waitMs)
{
    std::vector<pollfd> fds;
    fds.reserve(clients.size());
    for (LoopbackClient *client : clients)
        fds.push_back({client->fd(), POLLIN, 0});
    if (::poll(fds.data(), nfds_t(fds.size()), waitMs) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                clients[i]->poll();
        }
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

inline bool pollUntil(const std::vector<LoopbackClient *> &clients, const std::function<bool()> &done, int timeoutMs = kStepMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pollAll(clients, 5);
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

// Counts the history replies in a client's bytes as they grow: a message
// never holds the marker, nor does a log, which is made of messages.
struct ReplyCounter {
    qsizetype scanned = 0;
    int count = 0;
    int update(const QByteArray &bytes)
    {
        for (qsizetype at; (at = bytes.indexOf(kMarker, scanned)) >= 0;) {
            ++count;
            scanned = at + kMarker.size();
        }
        scanned = std::max(scanned, bytes.size() - kMarker.size() + 1);
        return count;
    }
};

// Senders that send their next message only once the last has come back to
// them: every chunk a hub reads is then one message (TCP has nothing to join
// it with), so the log of the stream can be worked out. A history request
// goes out only when all those made so far are answered in the sender's own
// stream, and the sender sends nothing more until then: a request that a
// read joined with the message after it would swallow that message.
class EchoRun {
public:
    struct Sender {
        Sender(LoopbackClient *client, int id, int count, QSet<int> requestsBefore)
            : client(client), id(id), count(count), requestsBefore(std::move(requestsBefore))
        {
        }
        LoopbackClient *client;
        int id;
        int count;
        QSet<int> requestsBefore; // messages before which it asks for the history
        int next = 0;
        QByteArray awaited;
        qsizetype awaitedFrom = 0;
        bool awaitingReplies = false;
        ReplyCounter replies;
    };

    explicit EchoRun(std::vector<LoopbackClient *> everyone) : everyone_(std::move(everyone)) {}

    void add(LoopbackClient *client, int id, int count, QSet<int> requestsBefore = {})
    {
        senders_.emplace_back(client, id, count, std::move(requestsBefore));
    }
    // Runs every sender to its end; false when the time ran out or a send
    // failed (progress() says where each stood).
    bool run(int timeoutMs = kStepMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pollAll(everyone_, 2);
            bool done = true;
            for (Sender &sender : senders_) {
                if (!step(sender))
                    return false;
                done = done && sender.next == sender.count && sender.awaited.isEmpty() && !sender.awaitingReplies;
            }
            if (done)
                return true;
            if (deadline.hasExpired())
                return false;
        }
    }
    // One history request from `from`, answered in every stream of `watch`.
    bool ask(LoopbackClient *from, const std::vector<LoopbackClient *> &watch, int timeoutMs = kStepMs)
    {
        if (!from->send("%history, please\n"))
            return false;
        const int wanted = ++requests_;
        return pollUntil(everyone_, [&] {
            return std::all_of(watch.begin(), watch.end(), [&](LoopbackClient *client) {
                return int(client->received().count(kMarker)) == wanted;
            });
        }, timeoutMs);
    }
    int requests() const { return requests_; }
    QString progress() const
    {
        QStringList states;
        for (const Sender &sender : senders_)
            states << QStringLiteral("sender %1 at message %2 of %3%4%5")
                          .arg(sender.id)
                          .arg(sender.next)
                          .arg(sender.count)
                          .arg(sender.awaited.isEmpty() ? QString() : QStringLiteral(", its last not back"))
                          .arg(sender.awaitingReplies ? QStringLiteral(", history replies not all in") : QString());
        return states.join(QStringLiteral("; "));
    }

private:
    bool step(Sender &sender)
    {
        const QByteArray &received = sender.client->received();
        sender.replies.update(received);
        if (!sender.awaited.isEmpty()) {
            if (received.indexOf(sender.awaited, sender.awaitedFrom) < 0)
                return true;
            sender.awaited.clear();
        }
        if (sender.awaitingReplies) {
            if (sender.replies.count < requests_)
                return true;
            sender.awaitingReplies = false;
        }
        if (sender.next == sender.count)
            return true;
        if (sender.requestsBefore.remove(sender.next)) {
            ++requests_;
            sender.awaitingReplies = true;
            // Whatever follows the '%' is part of the request, and ignored.
            return sender.client->send("%from S" + QByteArray::number(sender.id) + kEnd);
        }
        sender.awaited = message(sender.id, sender.next++);
        sender.awaitedFrom = received.size();
        return sender.client->send(sender.awaited);
    }

    std::vector<LoopbackClient *> everyone_;
    std::vector<Sender> senders_;
    int requests_ = 0;
};

// Senders that keep sending whatever the hubs do: message n of each at
// n * interval from the start, not waiting for anything to come back.
// TCP may then join or cut their chunks, so only the bytes are compared.
struct PacedSenders {
    struct Sender {
        Sender(LoopbackClient *client, int id) : client(client), id(id) {}
        LoopbackClient *client;
        int id;
        int next = 0;
    };
    std::vector<Sender> senders;
    int count = 0;
    int intervalMs = 25;
    QElapsedTimer clock;

    void start() { clock.start(); }
    // Sends what is due; false when a send failed.
    bool sendDue()
    {
        for (Sender &sender : senders) {
            while (sender.next < count && clock.elapsed() >= qint64(sender.next) * intervalMs) {
                if (!sender.client->send(message(sender.id, sender.next++)))
                    return false;
            }
        }
        return true;
    }
    bool done() const
    {
        return std::all_of(senders.begin(), senders.end(), [&](const Sender &s) { return s.next == count; });
    }
    int sent(int id) const
    {
        for (const Sender &sender : senders) {
            if (sender.id == id)
                return sender.next;
        }
        return 0;
    }
    std::map<int, int> counts() const
    {
        std::map<int, int> counts;
        for (const Sender &sender : senders)
            counts[sender.id] = count;
        return counts;
    }
};

inline QStringList hubArguments(const QStringList &cluster, const QString &room)
{
    QStringList arguments{"--headless", "--port", "0", "--bind", "127.0.0.1"};
    for (const QString &url : cluster)
        arguments << QStringLiteral("--cluster") << url;
    if (!room.isEmpty())
        arguments << QStringLiteral("--room") << room;
    return arguments;
}

// The hub said it listens and then that it carries `room` over NATS at
// `servers` (nats://127.0.0.1:PORT, several joined by commas); false, with
// what it said, when not.
inline bool announces(HubProcess &hub, const QString &room, const QString &servers, QString *said)
{
    const QByteArray line = QStringLiteral("trelvana: room %1 over NATS at %2\n").arg(room, servers).toUtf8();
    // The line once it has come: announcedPort() waits for a line that ends
    // with an address and port, the last server's here.
    const QString prefix = QString::fromUtf8(line.left(line.lastIndexOf("127.0.0.1:")));
    const quint16 last = hub.announcedPort(prefix);
    const QByteArray text = hub.standardError();
    *said = QString::fromUtf8(printable(text));
    static const QRegularExpression listening(QStringLiteral("trelvana: listening on 127\\.0\\.0\\.1:\\d+\n"));
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(text));
    return hub.port() != 0 && last != 0 && match.hasMatch() && text.indexOf(line) >= match.capturedEnd();
}
inline bool announces(HubProcess &hub, const QString &room, quint16 natsPort, QString *said)
{
    return announces(hub, room, natsUrl(natsPort), said);
}

inline std::vector<LoopbackClient *> everyone(const std::vector<ClientList> &byHub)
{
    std::vector<LoopbackClient *> all;
    for (const ClientList &clients : byHub) {
        for (const auto &client : clients)
            all.push_back(client.get());
    }
    return all;
}

// Brings every hub's clients into the room. A hub accepts in the order
// clients connected, so once a line from its last client has reached all
// its clients, all were in its list; each hub's line goes out once the one
// before has reached every client of the hubs before. Afterwards every
// client's bytes end with the last hub's line, and from there on every
// client receives the same. Returns that line; empty when it did not come.
inline QByteArray joinRoom(const std::vector<ClientList> &byHub, int timeoutMs = kStepMs)
{
    const std::vector<LoopbackClient *> all = everyone(byHub);
    QByteArray line;
    for (std::size_t hub = 0; hub < byHub.size(); ++hub) {
        line = "sync-" + QByteArray::number(qulonglong(hub)) + kEnd;
        if (!byHub[hub].back()->send(line))
            return {};
        const bool in = pollUntil(all, [&] {
            for (std::size_t h = 0; h <= hub; ++h) {
                for (const auto &client : byHub[h]) {
                    if (!client->received().endsWith(line))
                        return false;
                }
            }
            return true;
        }, timeoutMs);
        if (!in)
            return {};
    }
    const bool all_in = pollUntil(all, [&] {
        return std::all_of(all.begin(), all.end(), [&](LoopbackClient *c) { return c->received().endsWith(line); });
    }, timeoutMs);
    return all_in ? line : QByteArray();
}

// Connects `perHub` clients to each hub, then joinRoom(); each client's
// bytes are then dropped but for `keep`'s (which has the stream's start
// when it is the first client of the first hub of a new stream).
inline bool fillRoom(const HubList &hubs, int perHub, std::vector<ClientList> &byHub)
{
    byHub.clear();
    byHub.resize(hubs.size());
    for (std::size_t h = 0; h < hubs.size(); ++h) {
        for (int i = 0; i < perHub; ++i) {
            byHub[h].push_back(std::make_unique<LoopbackClient>(hubs[h]->port()));
            if (!byHub[h].back()->connected())
                return false;
        }
    }
    return !joinRoom(byHub).isEmpty();
}

// Every client's bytes, from its own join on, are the observer's from
// `observerFrom` on; empty when so, else the first that is not.
inline QString streamsDiffer(const std::vector<ClientList> &byHub, const LoopbackClient &observer, qsizetype observerFrom,
                      const std::map<const LoopbackClient *, qsizetype> &from)
{
    const QByteArray wanted = observer.received().mid(observerFrom);
    for (std::size_t h = 0; h < byHub.size(); ++h) {
        for (std::size_t i = 0; i < byHub[h].size(); ++i) {
            const LoopbackClient &client = *byHub[h][i];
            if (&client == &observer)
                continue;
            const QByteArray got = client.received().mid(from.at(&client));
            if (got != wanted)
                return QStringLiteral("client %1 of hub %2: %3").arg(i).arg(h).arg(firstDifference(got, wanted));
        }
    }
    return {};
}

// Where each client's bytes stand now: a case compares what came after.
inline std::map<const LoopbackClient *, qsizetype> marks(const std::vector<ClientList> &byHub)
{
    std::map<const LoopbackClient *, qsizetype> at;
    for (const ClientList &clients : byHub) {
        for (const auto &client : clients)
            at[client.get()] = client->received().size();
    }
    return at;
}

inline const QByteArray kLinkLost("trelvana: NATS link lost; clients wait\n");
inline const QByteArray kLinkBack("trelvana: NATS link back\n");

// The hub told of the link's loss and then of its return.
inline bool toldLossAndReturn(HubProcess &hub)
{
    const QByteArray said = hub.standardError();
    const qsizetype lost = said.indexOf(kLinkLost);
    return lost >= 0 && said.indexOf(kLinkBack, lost) > lost;
}
