#include "ControlChannel.h"

#include "AddressRange.h"
#include "TServerClientWinSocket.h"
#include "TServerWinSocket.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

struct ControlChannel::Peer {
    SocketDescriptor socket;
    QByteArray request;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QTimer> deadline;
};

namespace {

QByteArray error(const QString &reason)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson(QJsonDocument::Compact);
}

QByteArray object(const QJsonObject &value)
{
    return QJsonDocument(value).toJson(QJsonDocument::Compact);
}

bool mayControl(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && (peer.uid == getuid() || peer.uid == 0);
}

sockaddr_storage peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        address.ss_family = AF_UNSPEC;
    return address;
}

// The peer's address and port as the system writes them.
std::pair<QString, int> shown(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return {QString::fromLatin1(text), ntohs(v6.sin6_port)};
    }
    if (address.ss_family != AF_INET)
        return {QString(), 0};
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {QString::fromLatin1(text), ntohs(v4.sin_port)};
}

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
    if (listener_.valid())
        ::unlink(QFile::encodeName(path_).constData());
}

bool ControlChannel::listen(const QString &path, QString &why)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    if (errno == ECONNREFUSED)
        ::unlink(name.constData());
    // Made 0600 from the start: the mode is the file's at bind.
    const mode_t before = ::umask(0177);
    const bool bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::umask(before);
    if (!bound || ::listen(socket.get(), 16) != 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    listener_ = std::move(socket);
    path_ = path;
    accepts_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
    connect(accepts_, &QSocketNotifier::activated, this, &ControlChannel::acceptPending);
    return true;
}

void ControlChannel::acceptPending()
{
    for (;;) {
        SocketDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket)
            return;
        if (!mayControl(socket.get())) {
            const QByteArray refusal = error(QStringLiteral("not the hub's user")) + '\n';
            (void)::send(socket.get(), refusal.constData(), std::size_t(refusal.size()), MSG_NOSIGNAL);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        Peer *raw = peer.get();
        peer->socket = std::move(socket);
        peer->readable = std::make_unique<QSocketNotifier>(raw->socket.get(), QSocketNotifier::Read);
        connect(peer->readable.get(), &QSocketNotifier::activated, this, [this, raw] { readFrom(raw); });
        peer->deadline = std::make_unique<QTimer>();
        peer->deadline->setSingleShot(true);
        connect(peer->deadline.get(), &QTimer::timeout, this,
                [this, raw] { finish(raw, error(QStringLiteral("no request within 5 s"))); });
        peer->deadline->start(kRequestTimeMs);
        peers_.push_back(std::move(peer));
    }
}

void ControlChannel::readFrom(Peer *peer)
{
    char buffer[512];
    const ssize_t got = ::recv(peer->socket.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        finish(peer, {});
        return;
    }
    peer->request.append(buffer, got);
    const qsizetype end = peer->request.indexOf('\n');
    if (end < 0) {
        if (peer->request.size() > kMaxRequest)
            finish(peer, error(QStringLiteral("a request is one line of at most 1024 bytes")));
        return;
    }
    finish(peer, end > kMaxRequest ? error(QStringLiteral("a request is one line of at most 1024 bytes"))
                                   : answer(peer->request.first(end)));
}

// Answers, closes, and lets the peer go after this event: its notifier is
// the one that called.
void ControlChannel::finish(Peer *peer, const QByteArray &reply)
{
    if (!reply.isEmpty()) {
        const QByteArray line = reply + '\n';
        // The answers are small; a peer that does not take one at once
        // loses it, and no hub waits for it.
        (void)::send(peer->socket.get(), line.constData(), std::size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    peer->readable->setEnabled(false);
    peer->deadline->stop();
    const auto found = std::ranges::find_if(peers_, [&](const auto &entry) { return entry.get() == peer; });
    if (found == peers_.end())
        return;
    std::shared_ptr<Peer> gone(std::move(*found));
    peers_.erase(found);
    QTimer::singleShot(0, this, [gone] {});
}

QByteArray ControlChannel::answer(const QByteArray &request)
{
    const QList<QByteArray> words = request.split(' ');
    const QByteArray &command = words.first();
    if (request.isEmpty() || std::ranges::any_of(request, [](char c) { return c < 0x20 || c > 0x7e; }))
        return error(QStringLiteral("a request is printable ASCII: status, clients, kick, deny or allow"));
    if (command == "status" && words.size() == 1)
        return object({{QStringLiteral("status"), status_()}});
    if (command == "clients" && words.size() == 1) {
        const auto now = EventPoller::Clock::now();
        QJsonArray rows;
        for (int i = 0; i < server_.ActiveConnections(); ++i) {
            const TServerClientWinSocket &client = server_.Connections(i);
            if (!client.connected())
                continue;
            const auto &figures = client.figures();
            const auto [address, port] = shown(peerOf(client.fd()));
            rows.append(QJsonObject{
                {QStringLiteral("id"), qint64(figures.id)},
                {QStringLiteral("address"), address},
                {QStringLiteral("port"), port},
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
    if (command == "kick" && words.size() == 2) {
        bool numeric = false;
        const quint64 id = words[1].toULongLong(&numeric);
        const std::optional<AddressRange> address = numeric ? std::nullopt : AddressRange::parse(QString::fromLatin1(words[1]));
        if (!numeric && (!address || words[1].contains('/')))
            return error(QStringLiteral("kick wants a client's id or an address, not '%1'").arg(QString::fromLatin1(words[1])));
        std::vector<TServerClientWinSocket *> chosen;
        for (int i = 0; i < server_.ActiveConnections(); ++i) {
            TServerClientWinSocket &client = server_.Connections(i);
            if (!client.connected())
                continue;
            if (numeric ? client.figures().id == id
                        : address->contains(PeerAddress::fromSocketAddress(peerOf(client.fd()))))
                chosen.push_back(&client);
        }
        if (chosen.empty())
            return error(QStringLiteral("no client is %1").arg(QString::fromLatin1(words[1])));
        for (TServerClientWinSocket *client : chosen)
            client->cut(CutReason::Kicked);
        return object({{QStringLiteral("kicked"), int(chosen.size())}});
    }
    if ((command == "deny" || command == "allow") && words.size() == 2) {
        const std::optional<AddressRange> range = AddressRange::parse(QString::fromLatin1(words[1]));
        if (!range)
            return error(QStringLiteral("%1 wants an IPv4 or IPv6 address or CIDR range (ADDRESS/BITS), not '%2'")
                             .arg(QString::fromLatin1(command), QString::fromLatin1(words[1])));
        AdmissionPolicy policy = server_.admission();
        (command == "deny" ? policy.deny : policy.allow).push_back(*range);
        server_.setAdmission(std::move(policy));
        return object({{QStringLiteral("ok"), true}});
    }
    return error(QStringLiteral("unknown request '%1': status, clients, kick ID|ADDRESS, deny SPEC or allow SPEC")
                     .arg(QString::fromLatin1(request.left(64))));
}
