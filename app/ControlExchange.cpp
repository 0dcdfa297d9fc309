/*
 * Sends one line over a Unix stream socket and gathers the reply until the peer closes, a read
 * fails or the wait runs out. The bytes are judged only after the loop, so a whole answer counts
 * even when the connection ended in an error. On failure the answer is empty and the problem is
 * set; the reached flag tells a failed connect from a bad answer.
 */
#include "ControlExchange.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The longest the hub may go quiet in mid-answer.
constexpr int kAnswerTimeMs = 10000;

} // namespace

ControlExchange askControlSocket(const QString &path, const QByteArray &line)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, which leaves room for the terminating NUL that the zeroed address
    // supplies: with Linux's 108-byte sun_path, 107 bytes is the longest name.
    if (std::size_t(name.size()) >= sizeof address.sun_path)
        return {{}, QStringLiteral("%1 (the path is too long)").arg(path)};
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Taken before close(), which may overwrite errno.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return {{}, QStringLiteral("%1 (%2)").arg(path, reason)};
    }
    const QByteArray request = line + '\n';
    (void)::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL);
    ControlExchange exchange;
    exchange.reached = true;
    char buffer[65536];
    QString ended;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kAnswerTimeMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            ended = QStringLiteral("nothing more came within %1 s").arg(kAnswerTimeMs / 1000);
            break;
        }
        // A failed poll becomes -1 with its errno intact, so both calls share the error handling
        // below.
        const ssize_t got = polled < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ended = QString::fromLocal8Bit(std::strerror(errno));
        // Zero is the peer's orderly close; it leaves no reason to append to the problem.
        if (got <= 0)
            break;
        exchange.answer.append(buffer, got);
    }
    ::close(fd);
    const QByteArray &answer = exchange.answer;
    // The newline proves the answer whole, however the connection ended.
    if (answer.endsWith('\n') && answer.indexOf('\n') == answer.size() - 1)
        return exchange;
    if (answer.isEmpty())
        exchange.problem = QStringLiteral("the hub at %1 gave no answer").arg(path);
    else if (answer.indexOf('\n') >= 0 && answer.indexOf('\n') < answer.size() - 1)
        exchange.problem = QStringLiteral("the hub at %1 said more than one answer").arg(path);
    else
        exchange.problem =
            QStringLiteral("the answer from %1 was cut short after %2 bytes").arg(path).arg(answer.size());
    if (!ended.isEmpty())
        exchange.problem += QStringLiteral(" (%1)").arg(ended);
    // Cleared last, since the wording above is chosen from these bytes.
    exchange.answer.clear();
    return exchange;
}
