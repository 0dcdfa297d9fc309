#pragma once

// What the black-box cases share: starting the hub, connecting clients no
// faster than its listen queue takes them, waiting for its descriptors to
// return to a baseline, and the check every case ends with, a clean exit on
// SIGTERM with nothing on stderr but the "listening on" line (under the
// sanitizers a leak report would land there).

#include "HubProcess.h"
#include "PeerSet.h"
#include "ProcessProbe.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

// The hub headless on a free loopback port, as HubProcess starts it.
inline const QStringList kHubArguments{"--headless", "--port", "0", "--bind", "127.0.0.1"};

// For a hub whose memory is measured: AddressSanitizer's quarantine keeps
// freed blocks resident on purpose (256 MiB by default), which would hide
// what the hub itself holds. Without a sanitizer the setting is ignored.
inline QProcessEnvironment memoryMeasuringEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       options + (options.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=0"));
    return environment;
}

// Pumps the clients until the hub holds `expected` descriptors.
inline bool waitForDescriptors(PeerSet &peers, const ProcessProbe &probe, int expected, int timeoutMs = 10000)
{
    return peers.pumpUntil([&] { return probe.descriptors() == expected; }, timeoutMs);
}

// Connects `count` clients, never more than kUnaccepted ahead of those the
// hub has taken. Its listen queue is the system's largest (SOMAXCONN, bounded
// by net.core.somaxconn), yet a connection that finds the queue full has its
// SYN dropped and retried only a second later; 128, Linux's somaxconn before
// 5.4, fits in any queue, so no connect here waits for a retry. Returns the
// clients' indexes once the hub holds them all, or nothing when it never does.
inline std::vector<int> connectAccepted(PeerSet &peers, const ProcessProbe &probe, int count,
                                        const PeerOptions &options = {})
{
    constexpr int kUnaccepted = 128;
    const int before = probe.descriptors();
    std::vector<int> made;
    int accepted = 0;
    const QDeadlineTimer deadline(60000);
    while (int(made.size()) < count && !deadline.hasExpired()) {
        if (int(made.size()) - accepted >= kUnaccepted) {
            accepted = probe.descriptors() - before;
            if (int(made.size()) - accepted >= kUnaccepted)
                peers.pump(1);
            continue;
        }
        const int index = peers.connect(options);
        if (index < 0) {
            qWarning("connectAccepted: connect %d of %d failed: %s", int(made.size()) + 1, count, strerror(errno));
            return {};
        }
        made.push_back(index);
    }
    // How soon the hub takes its clients is not what the cases judge, and a
    // hub under the sanitizers on a busy machine can be slow to: it is given
    // long enough, and a failure says where it stopped.
    constexpr int kSetupMs = 30000;
    if (int(made.size()) < count || !waitForDescriptors(peers, probe, before + count, kSetupMs)) {
        qWarning("connectAccepted: %d of %d clients connected; the hub holds %d descriptors, %d expected: %s",
                 int(made.size()), count, probe.descriptors(), before + count, probe.descriptorTargets().c_str());
        return {};
    }
    return made;
}

// The most a TCP send buffer grows to by itself, net.ipv4.tcp_wmem's third
// figure: what the kernel may hold for a client beyond the hub's own queue.
inline qint64 largestSendBuffer()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (!file.open(QIODevice::ReadOnly))
        return 4 << 20;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return fields.size() == 3 ? fields[2].toLongLong() : 4 << 20;
}

inline QByteArray megabytes(qint64 bytes)
{
    return QByteArray::number(double(bytes) / (1 << 20), 'f', 1) + " MiB";
}

// What the count line gives for one reason ("lag", "memory", "rule", ...):
// "3 clients connected (cut: lag 1, memory 97)" gives 97 for "memory", and
// a reason the line leaves out counts 0.
inline int tallied(const QByteArray &statusLine, const char *reason)
{
    const QRegularExpression pattern(QStringLiteral("[(:,] %1 (\\d+)").arg(QLatin1String(reason)));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(statusLine));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Empty when the hub exits cleanly; otherwise what went wrong. The first
// `startLines` lines of its stderr are its start-up lines: "listening on",
// and one for each further endpoint asked for (metrics, say).
inline QByteArray shutdownProblems(HubProcess &hub, int startLines = 1)
{
    hub.signal(SIGTERM);
    if (!hub.waitForExit(30000))
        return "the hub did not exit on SIGTERM";
    QByteArray output = hub.standardError();
    for (int line = 0; line < startLines; ++line)
        output.remove(0, output.indexOf('\n') + 1);
    if (hub.exitCode() != 0)
        return "exit code " + QByteArray::number(hub.exitCode()) + "; stderr: " + output;
    if (!output.isEmpty())
        return "unexpected stderr: " + output.left(2000);
    return {};
}
