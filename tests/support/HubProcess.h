#pragma once

// The built hub binary run as a child process on a free loopback port.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

class HubProcess {
public:
    static QString binary() { return qEnvironmentVariable("TRELVANA_BINARY"); }

    // Starts the hub and waits for its first "listening" line; port() is
    // that endpoint's port (the plain one, or the TLS one alone), 0 if none
    // came. `runner`, when given, is a program and its arguments that run
    // the hub in turn (setpriv, as another user), exec'ing it in its place.
    //
    // A hub whose environment names no runtime directory (XDG_RUNTIME_DIR,
    // RUNTIME_DIRECTORY) is given one of its own, removed with it: a hub
    // killed at the end of a case leaves its control socket behind, and
    // the places a hub takes without one (/run/trelvana for root) would
    // fill up. Session::None keeps it without, for the cases about them.
    enum class Session { Own, None };
    explicit HubProcess(QStringList arguments = {"--headless", "--port", "0", "--bind", "127.0.0.1"},
                        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
                        const QStringList &runner = {}, Session session = Session::Own)
    {
        if (session == Session::Own && environment.value(QStringLiteral("XDG_RUNTIME_DIR")).isEmpty()
            && environment.value(QStringLiteral("RUNTIME_DIRECTORY")).isEmpty())
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        process_.setProcessEnvironment(environment);
        if (runner.isEmpty())
            process_.start(binary(), arguments);
        else
            process_.start(runner.first(), runner.mid(1) + QStringList{binary()} + arguments);
        // An IPv6 address is shown in brackets: [::1]:4000.
        static const QRegularExpression listening(
            QStringLiteral("listening (?:for TLS )?on (?:[0-9.]+|\\[[0-9a-f:.]+\\]):(\\d+)\n"));
        QRegularExpressionMatch match;
        if (readErrorsUntil([&] { return (match = listening.match(QString::fromUtf8(stderr_))).hasMatch(); }, 10000))
            port_ = quint16(match.captured(1).toUInt());
    }
    ~HubProcess()
    {
        // A case that failed shows what the hub said after its first line:
        // a sanitizer's report, say, when the hub died mid-case.
        if (QTest::currentTestFailed() && process_.error() != QProcess::FailedToStart) {
            process_.waitForReadyRead(100);
            const QByteArray said = standardError();
            const qsizetype afterFirstLine = said.indexOf('\n') + 1;
            if (said.size() > afterFirstLine)
                qWarning("the hub's stderr: %s", said.mid(afterFirstLine).left(8000).constData());
        }
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    quint16 port() const { return port_; }
    // The port of the endpoint a start-up line beginning with `prefix`
    // ("listening for TLS on", "listening for browsers on https://",
    // "metrics on http://") names, once it has come; 0 if it does not.
    quint16 announcedPort(const QString &prefix, int timeoutMs = 10000)
    {
        const QRegularExpression line(QRegularExpression::escape(prefix) + QStringLiteral(" ?[0-9.]+:(\\d+)(?:/\\S*)?\n"));
        QRegularExpressionMatch match;
        readErrorsUntil([&] { return (match = line.match(QString::fromUtf8(stderr_))).hasMatch(); }, timeoutMs);
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }
    qint64 pid() const { return process_.processId(); }

    void signal(int number) { ::kill(pid_t(process_.processId()), number); }

    // Asks with SIGUSR1 for the hub's count line and returns it, without its
    // newline; empty if none came. The line is taken out of standardError(),
    // so a case that asks still ends with the stderr of a quiet hub.
    QByteArray askStatus(int timeoutMs = 10000)
    {
        stderr_ += process_.readAllStandardError();
        const qsizetype from = stderr_.size();
        signal(SIGUSR1);
        if (!readErrorsUntil([&] { return stderr_.indexOf('\n', from) >= 0; }, timeoutMs))
            return {};
        const qsizetype end = stderr_.indexOf('\n', from);
        const QByteArray line = stderr_.mid(from, end - from);
        stderr_.remove(from, end + 1 - from);
        return line;
    }
    // The count line once it reads `expected`, or the last one asked for
    // within `timeoutMs`: a client closed on an I/O thread leaves the
    // room's list a moment after its peer has seen the close.
    QByteArray askStatusUntil(const QByteArray &expected, int timeoutMs = 2000)
    {
        QElapsedTimer clock;
        clock.start();
        QByteArray line = askStatus();
        while (line != expected && clock.elapsed() < timeoutMs) {
            QTest::qWait(20);
            line = askStatus();
        }
        return line;
    }
    bool waitForExit(int timeoutMs = 10000)
    {
        const bool done = process_.state() == QProcess::NotRunning || process_.waitForFinished(timeoutMs);
        stderr_ += process_.readAllStandardError();
        return done;
    }
    int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
    QByteArray standardError()
    {
        stderr_ += process_.readAllStandardError();
        return stderr_;
    }

private:
    QTemporaryDir runtime_;

    // Reads what the hub writes to stderr until done() holds, the time is
    // up or the hub has exited; returns done().
    bool readErrorsUntil(const std::function<bool()> &done, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(50);
            stderr_ += process_.readAllStandardError();
        }
        return done();
    }

    QProcess process_;
    QByteArray stderr_;
    quint16 port_ = 0;
};

// The hub's count line reads `expected`, allowing for the moment a close
// on an I/O thread takes to reach the room's list (askStatusUntil).
#define QCOMPARE_STATUS(hub, expected)                                                                             \
    do {                                                                                                           \
        const QByteArray wanted_ = (expected);                                                                     \
        QCOMPARE((hub).askStatusUntil(wanted_), wanted_);                                                          \
    } while (false)
