#pragma once

// A nats-server with JetStream of the test's own: loopback only, a port the
// kernel picked, its store in a scratch directory. It can be stopped and
// started again on the same port and store, as an operator restarting it
// would; the hubs then find the same stream where they left it.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

// nats://127.0.0.1:PORT, with `credentials` ("user:pass", "token") before
// the host when given.
inline QString natsUrl(quint16 port, const QString &credentials = {})
{
    return QStringLiteral("nats://") + (credentials.isEmpty() ? QString() : credentials + u'@')
        + QStringLiteral("127.0.0.1:") + QString::number(port);
}

class NatsServer {
public:
    // The Debian package puts it in /usr/sbin, which a user's PATH may lack.
    static QString executable()
    {
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("nats-server"));
        if (!onPath.isEmpty())
            return onPath;
        return QStandardPaths::findExecutable(QStringLiteral("nats-server"),
                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                               QStringLiteral("/usr/local/bin")});
    }

    // `more` goes after the fixed arguments: --auth TOKEN, --user/--pass.
    explicit NatsServer(QStringList more = {}) : more_(std::move(more)) {}
    ~NatsServer()
    {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    // Starts the server and waits until it accepts a client and greets it;
    // the first start learns the port from the server's log, a later one
    // takes that port again.
    bool start(int timeoutMs = 15000) { return launch() && up(timeoutMs); }
    // Waits until the server launched accepts a client and greets it.
    bool up(int timeoutMs = 15000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        if (port_ == 0) {
            static const QRegularExpression listening(
                QStringLiteral("Listening for client connections on 127\\.0\\.0\\.1:(\\d+)"));
            while (port_ == 0 && !deadline.hasExpired() && running()) {
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(logSince(startedAt_)));
                if (match.hasMatch())
                    port_ = quint16(match.captured(1).toUInt());
                else
                    QThread::msleep(10);
            }
            if (port_ == 0)
                return false;
        }
        while (!deadline.hasExpired() && running()) {
            if (greets())
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    // Starts the server again on its port and store without waiting for it:
    // a case that keeps its clients busy meanwhile watches the hubs instead.
    bool launch()
    {
        if (!store_.isValid())
            return false;
        process_ = std::make_unique<QProcess>();
        // The log goes to a file, so that no pipe fills while a case is busy
        // elsewhere, and stays for a failed case to show.
        process_->setStandardOutputFile(logPath(), QIODevice::Append);
        process_->setStandardErrorFile(logPath(), QIODevice::Append);
        startedAt_ = QFileInfo(logPath()).size();
        QStringList arguments{"-js", "-a", "127.0.0.1", "-p", port_ == 0 ? QStringLiteral("-1") : QString::number(port_),
                              "-sd", store_.filePath(QStringLiteral("store"))};
        process_->start(executable(), arguments + more_);
        return process_->waitForStarted(10000);
    }
    // Stops it with `number` (SIGTERM: a clean shutdown) and waits.
    bool stop(int number = SIGTERM, int timeoutMs = 10000)
    {
        if (!running())
            return true;
        signal(number);
        return process_->waitForFinished(timeoutMs);
    }
    void signal(int number)
    {
        if (running())
            ::kill(pid_t(process_->processId()), number);
    }
    bool running() const { return process_ && process_->state() != QProcess::NotRunning; }

    quint16 port() const { return port_; }
    QString url(const QString &credentials = {}) const { return natsUrl(port_, credentials); }
    // Everything the server has logged over all its starts.
    QByteArray log() const { return logSince(0); }

    // A socket connected to the port on 127.0.0.1 whose reads wait at most
    // `seconds`, or -1.
    static int connectLoopback(quint16 port, int seconds)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        return -1;
    }

private:
    QString logPath() const { return store_.filePath(QStringLiteral("nats-server.log")); }
    QByteArray logSince(qint64 offset) const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(offset);
        return file.readAll();
    }
    // The server is up once a client that connects is sent its INFO line.
    bool greets() const
    {
        const int fd = connectLoopback(port_, 1);
        bool greeted = false;
        if (fd >= 0) {
            char buffer[5] = {};
            qsizetype got = 0;
            for (ssize_t n; got < 5 && (n = ::recv(fd, buffer + got, size_t(5 - got), 0)) > 0;)
                got += n;
            greeted = got == 5 && QByteArray(buffer, 5) == "INFO ";
            ::close(fd);
        }
        return greeted;
    }

    QStringList more_;
    QTemporaryDir store_;
    std::unique_ptr<QProcess> process_;
    qint64 startedAt_ = 0;
    quint16 port_ = 0;
};
