/*
 * Answers control requests on a Unix socket, each reply one line of compact JSON. listen() claims
 * the path and hands a RequestListener its handlers; through them the peer's user is checked, the
 * bytes received are parsed, and answer() reads the server's clients or changes them and the
 * admission policy. The channel owns the listener, and the socket file exists for as long as the
 * listener does. Failures of listen() come back as false with the reason in `why`, those of a
 * request as an object with an "error" member.
 */
#include "ControlChannel.h"

#include "AddressRange.h"
#include "ControlRequest.h"
#include "ESocketError.h"
#include "Listener.h"
#include "RequestListener.h"
#include "TServerClientWinSocket.h"
#include "TServerWinSocket.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray error(const QString &reason)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson(QJsonDocument::Compact);
}

QByteArray object(const QJsonObject &value)
{
    return QJsonDocument(value).toJson(QJsonDocument::Compact);
}

// The result of getsockopt is tested first: `peer` starts zeroed, and uid 0 would otherwise pass
// for root when the call fails. A peer whose user cannot be told is thus refused.
bool mayControl(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && (peer.uid == getuid() || peer.uid == 0);
}

// The first match wins: a client held for both Flow and Pacing is reported as "held".
QString stateOf(const TServerClientWinSocket &client)
{
    if (client.handshaking())
        return QStringLiteral("handshake");
    if (client.holds(ReadHold::Flow))
        return QStringLiteral("held");
    if (client.holds(ReadHold::Pacing))
        return QStringLiteral("paced");
    return QStringLiteral("reading");
}

} // namespace

ControlChannel::ControlChannel(TServerWinSocket &server, StatusLine status, QObject *parent)
    : QObject(parent), server_(server), status_(std::move(status))
{
}

ControlChannel::~ControlChannel()
{
    // listener_ is set last in listen(), so a channel that never got that far, say because another
    // hub answered, leaves the file at that path alone.
    if (listener_)
        ::unlink(QFile::encodeName(path_).constData());
}

bool ControlChannel::listen(const QString &path, QString &why)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal is too long as well: the name needs a zero after it, which the zeroed address
    // supplies. With Linux's 108 bytes of sun_path, 107 is the longest name.
    if (std::size_t(name.size()) >= sizeof address.sun_path) {
        why = QStringLiteral("the path is too long for a Unix socket");
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    SocketDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A socket left by a hub that is gone answers nobody: it is replaced.
    // One that answers belongs to a running hub, and is left to it.
    SocketDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        why = QStringLiteral("another hub answers there");
        return false;
    }
    // errno is still that of the connect above. After any other error the path is left as it is,
    // and the bind below fails if something is there.
    if (errno == ECONNREFUSED)
        ::unlink(name.constData());
    // Made 0600 from the start: the mode is the file's at bind.
    const mode_t before = ::umask(0177);
    // 0777 without 0177 leaves 0600. The umask belongs to the whole process, so it is put back
    // right after the bind; umask() leaves errno alone, so the reason read below is still the
    // failed call's.
    const bool bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::umask(before);
    if (!bound || ::listen(socket.get(), 16) != 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    path_ = path;
    RequestListener::Handlers handlers;
    handlers.refusal = [](int fd) -> std::optional<QByteArray> {
        if (mayControl(fd))
            return std::nullopt;
        return error(QStringLiteral("not the hub's user")) + '\n';
    };
    // No value means the request is not whole yet; a malformed one is whole and gets its error.
    // Compact JSON escapes line breaks inside strings, so the one added here ends the reply.
    handlers.answer = [this](const QByteArray &received) -> std::optional<QByteArray> {
        const ControlRequest request = parseControlRequest(received);
        if (request.kind == ControlRequest::Kind::Incomplete)
            return std::nullopt;
        return answer(request) + '\n';
    };
    handlers.late = error(QStringLiteral("no request within 5 s")) + '\n';
    handlers.overflow = [](qsizetype size) {
        return error(QStringLiteral("the answer (%1 bytes) does not fit what the hub holds for answers now (%2 MiB): "
                                    "ask again once the others are read")
                         .arg(size)
                         .arg(RequestListener::kHeldAnswerBytes >> 20))
            + '\n';
    };
    try {
        listener_ = std::make_unique<RequestListener>(server_.poller(), std::move(socket), kRequestTime,
                                                      std::move(handlers), this);
    } catch (const ESocketError &failure) { // the kernel would not watch it
        ::unlink(name.constData());
        // listener_ is still null here, so the destructor would not remove the file just bound.
        why = QString::fromLocal8Bit(failure.what());
        return false;
    }
    return true;
}

QByteArray ControlChannel::answer(const ControlRequest &request)
{
    switch (request.kind) {
    case ControlRequest::Kind::Incomplete:
    case ControlRequest::Kind::Invalid:
        return error(request.error);
    case ControlRequest::Kind::Status:
        return object({{QStringLiteral("status"), status_()}});
    case ControlRequest::Kind::Clients: {
        // Read once, so that all rows are measured against the same moment; whole seconds are cut
        // off, not rounded: 59.9 gives 59.
        const auto now = EventPoller::Clock::now();
        QJsonArray rows;
        for (int i = 0; i < server_.ActiveConnections(); ++i) {
            const TServerClientWinSocket &client = server_.Connections(i);
            if (!client.connected())
                continue;
            const auto &figures = client.figures();
            const sockaddr_storage peer = client.peer();
            rows.append(QJsonObject{
                {QStringLiteral("id"), qint64(figures.id)},
                {QStringLiteral("address"), addressText(peer)},
                {QStringLiteral("port"), portOf(peer)},
                {QStringLiteral("transport"), QString::fromLatin1(client.transportName())},
                {QStringLiteral("connected_seconds"),
                 qint64(std::chrono::duration_cast<std::chrono::seconds>(now - figures.since).count())},
                {QStringLiteral("bytes_in"), qint64(figures.bytesIn)},
                {QStringLiteral("bytes_out"), qint64(figures.bytesOut)},
                {QStringLiteral("queued"), qint64(client.queuedBytes())},
                {QStringLiteral("state"), stateOf(client)},
            });
        }
        return object({{QStringLiteral("clients"), rows}});
    }
    case ControlRequest::Kind::Kick: {
        // Chosen first, cut afterwards, so that the walk by index does not depend on what a cut
        // does to the server's list. A request without an id must carry a range, which is
        // dereferenced unchecked.
        std::vector<TServerClientWinSocket *> chosen;
        for (int i = 0; i < server_.ActiveConnections(); ++i) {
            TServerClientWinSocket &client = server_.Connections(i);
            if (!client.connected())
                continue;
            if (request.id ? client.figures().id == *request.id
                           : request.range->contains(client.peerAddress()))
                chosen.push_back(&client);
        }
        if (chosen.empty())
            return error(QStringLiteral("no client is %1").arg(QString::fromLatin1(request.argument)));
        for (TServerClientWinSocket *client : chosen)
            client->cut(CutReason::Kicked);
        return object({{QStringLiteral("kicked"), int(chosen.size())}});
    }
    case ControlRequest::Kind::Deny:
    case ControlRequest::Kind::Allow: {
        // A copy is extended and handed back whole, so the change takes effect through
        // setAdmission() and the ranges already there are kept.
        AdmissionPolicy policy = server_.admission();
        (request.kind == ControlRequest::Kind::Deny ? policy.deny : policy.allow).push_back(*request.range);
        server_.setAdmission(std::move(policy));
        return object({{QStringLiteral("ok"), true}});
    }
    }
    return {};
}
