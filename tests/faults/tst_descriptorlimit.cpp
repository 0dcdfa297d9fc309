// The built hub under a low open-files limit: while every descriptor is in
// use it neither spins on the listener that stays readable nor stops serving
// its clients, and it accepts again soon after descriptors free up. So do
// its side doors, the metrics endpoint and the control socket.

#include "HubChecks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/un.h>

namespace {

constexpr int kOpenFilesLimit = 64;
constexpr int kClients = 100; // well past what the limit lets the hub hold
constexpr int kFreed = 8;
constexpr int kSaturatedMs = 2000;

QByteArray tag(int peer)
{
    return "<c" + QByteArray::number(peer) + ">";
}

// Peers whose tags `stream` holds: those the hub has accepted and read.
std::set<int> taggedPeers(const QByteArray &stream)
{
    static const QRegularExpression pattern(QStringLiteral("<c(\\d+)>"));
    std::set<int> peers;
    for (const auto &match : pattern.globalMatch(QString::fromLatin1(stream)))
        peers.insert(match.captured(1).toInt());
    return peers;
}

// A connection to a side door with its request sent: to the metrics
// endpoint on `port`, or to the control socket at `path`; -1 if none.
int knock(quint16 port, const QString &path)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (path.isEmpty()) {
        auto &ipv4 = reinterpret_cast<sockaddr_in &>(address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof ipv4;
    } else {
        auto &local = reinterpret_cast<sockaddr_un &>(address);
        local.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(local.sun_path, name.constData(), std::size_t(name.size()));
        length = sizeof local;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const QByteArray request = path.isEmpty() ? "GET /metrics HTTP/1.1\r\nHost: monitor\r\n\r\n" : "status\n";
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || ::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a side door answered, to its end; closes `fd`.
QByteArray answerOf(int fd)
{
    QByteArray answer;
    char buffer[4096];
    for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 5000) == 1;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, got);
    }
    ::close(fd);
    return answer;
}

} // namespace

class TestDescriptorLimit : public QObject {
    Q_OBJECT
private slots:
    void saturatedHubRestsServesAndRecovers();
    void sideDoorsRestAndRecover_data();
    void sideDoorsRestAndRecover();
};

void TestDescriptorLimit::saturatedHubRestsServesAndRecovers()
{
    // Each I/O thread holds descriptors of its own (its poller, its wake-up
    // and its event loop's): two threads leave room under this limit.
    HubProcess hub({"--headless", "--port", "0", "--bind", "127.0.0.1", "--threads", "2"});
    QVERIFY(hub.port() != 0);
    const rlimit limit{kOpenFilesLimit, kOpenFilesLimit};
    QVERIFY(prlimit(pid_t(hub.pid()), RLIMIT_NOFILE, &limit, nullptr) == 0);
    const ProcessProbe probe(hub.pid());
    // A descriptor the hub inherited may be numbered past the limit; only
    // those below it take up room.
    auto belowLimit = [&] { return probe.descriptors(kOpenFilesLimit); };
    const int baseline = probe.descriptors();
    const int room = kOpenFilesLimit - belowLimit();
    QVERIFY(room > kOpenFilesLimit / 2);

    PeerSet peers(hub.port());
    const std::vector<int> first = connectAccepted(peers, probe, 1, {.keep = true});
    QCOMPARE(first.size(), std::size_t(1));
    const int watcher = first.front();
    // A first round trip while descriptors are free. Under UBSan it also has
    // each virtual call's type checked once and cached: the check reads
    // memory through a pipe it opens, which it cannot at the limit.
    QVERIFY(peers.sendAll(watcher, "hello"));
    QVERIFY(peers.pumpUntil([&] { return peers[watcher].stream == "hello"; }));

    // The hub takes as many clients as its descriptors allow, and more wait.
    // Every client announces itself as soon as its connection is made; the
    // hub relays the tag once it has accepted the client and read it.
    const int held = room - 1;
    const std::vector<int> admitted = connectAccepted(peers, probe, held, {.keep = true});
    QCOMPARE(int(admitted.size()), held);
    for (int i = held; i < kClients; ++i)
        QVERIFY(peers.connect({.keep = true, .waitForConnect = false}) >= 0);
    for (int peer = watcher + 1; peer < peers.size(); ++peer)
        peers.send(peer, tag(peer));
    const std::set<int> accepted(admitted.begin(), admitted.end());
    const bool heard = peers.pumpUntil([&] { return taggedPeers(peers[watcher].stream) == accepted; });
    QVERIFY2(heard, qPrintable(QStringLiteral("heard from %1 clients of %2 accepted; the hub holds %3 descriptors")
                                   .arg(taggedPeers(peers[watcher].stream).size()).arg(accepted.size())
                                   .arg(probe.descriptors())));
    QCOMPARE(belowLimit(), kOpenFilesLimit);

    // Saturated: the listener stays readable, every accept would fail.
    const double cpuBefore = probe.cpuSeconds();
    QElapsedTimer saturated;
    saturated.start();
    QVERIFY(peers.sendAll(watcher, "ping"));
    QVERIFY(peers.pumpUntil([&] {
        return std::all_of(accepted.begin(), accepted.end(),
                           [&](int peer) { return peers[peer].stream.endsWith("ping"); });
    }));
    peers.pumpUntil([] { return false; }, int(kSaturatedMs - saturated.elapsed()));
    const double cpuShare = (probe.cpuSeconds() - cpuBefore) / (double(saturated.elapsed()) / 1000);
    QCOMPARE(belowLimit(), kOpenFilesLimit);
    QCOMPARE(int(taggedPeers(peers[watcher].stream).size()), held);

    // Descriptors free up: a waiting client is accepted and heard from soon.
    auto freed = accepted.begin();
    for (int i = 0; i < kFreed; ++i)
        peers.close(*freed++);
    QElapsedTimer sinceFreed;
    sinceFreed.start();
    QVERIFY(peers.pumpUntil([&] { return int(taggedPeers(peers[watcher].stream).size()) > held; }, 5000));
    const qint64 recoveryMs = sinceFreed.elapsed();
    qInfo("limit %d: %d clients held, hub CPU %.4f of a core over %lld ms saturated, "
          "a waiting client was accepted %lld ms after %d were closed",
          kOpenFilesLimit, held, cpuShare, qlonglong(saturated.elapsed()), qlonglong(recoveryMs), kFreed);
    QVERIFY2(cpuShare < 0.1, QByteArray::number(cpuShare).constData());
    QVERIFY2(recoveryMs < 1000, QByteArray::number(recoveryMs).constData());

    // Resets end the waiting connections too, half-open ones included. The
    // hub then relays waiting clients' tags to peers that have reset, at the
    // limit: the send errors it raises there are what UBSan cannot check
    // (ubsan-descriptor-limit.supp says why).
    for (int peer = 0; peer < peers.size(); ++peer)
        peers.reset(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

void TestDescriptorLimit::sideDoorsRestAndRecover_data()
{
    QTest::addColumn<bool>("control"); // else the metrics endpoint
    QTest::newRow("metrics") << false;
    QTest::newRow("control socket") << true;
}

// Every descriptor is taken by the room's clients, and a request waits at a
// side door: the hub rests instead of spinning on that listener too, and
// answers the request soon after descriptors free up.
void TestDescriptorLimit::sideDoorsRestAndRecover()
{
    QFETCH(bool, control);
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.remove(QStringLiteral("RUNTIME_DIRECTORY"));
    HubProcess hub({"--headless", "--port", "0", "--bind", "127.0.0.1", "--threads", "2", "--metrics", "127.0.0.1:0"},
                   environment);
    QVERIFY(hub.port() != 0);
    const quint16 metrics = hub.announcedPort(QStringLiteral("metrics on http://"));
    QVERIFY(metrics != 0);
    const QString path =
        control ? runtime.filePath(QStringLiteral("trelvana/trelvana-%1.sock").arg(hub.port())) : QString();
    const QByteArray answered = control ? "{\"status\":\"" : "HTTP/1.1 200 OK\r\n";
    const ProcessProbe probe(hub.pid());
    const int baseline = probe.descriptors();
    // Once while descriptors are free: the door works, and under UBSan its
    // virtual calls are checked (and cached) before the limit (see above).
    QVERIFY(answerOf(knock(metrics, path)).startsWith(answered));

    const rlimit limit{kOpenFilesLimit, kOpenFilesLimit};
    QVERIFY(prlimit(pid_t(hub.pid()), RLIMIT_NOFILE, &limit, nullptr) == 0);
    auto belowLimit = [&] { return probe.descriptors(kOpenFilesLimit); };
    PeerSet peers(hub.port());
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const int room = kOpenFilesLimit - belowLimit();
    QVERIFY(room > kOpenFilesLimit / 2);
    const std::vector<int> held = connectAccepted(peers, probe, room);
    QCOMPARE(int(held.size()), room);
    QCOMPARE(belowLimit(), kOpenFilesLimit);

    const int waiting = knock(metrics, path); // in the door's listen queue
    QVERIFY(waiting >= 0);
    const double cpuBefore = probe.cpuSeconds();
    QElapsedTimer saturated;
    saturated.start();
    peers.pumpUntil([] { return false; }, kSaturatedMs);
    const double cpuShare = (probe.cpuSeconds() - cpuBefore) / (double(saturated.elapsed()) / 1000);
    pollfd unanswered{waiting, POLLIN, 0};
    QCOMPARE(::poll(&unanswered, 1, 0), 0);

    for (int i = 0; i < kFreed; ++i)
        peers.close(held[std::size_t(i)]);
    QElapsedTimer sinceFreed;
    sinceFreed.start();
    pollfd ready{waiting, POLLIN, 0};
    QCOMPARE(::poll(&ready, 1, 5000), 1);
    const qint64 recoveryMs = sinceFreed.elapsed();
    QVERIFY(answerOf(waiting).startsWith(answered));
    qInfo("%s at limit %d: hub CPU %.4f of a core over %lld ms saturated, "
          "the waiting request answered %lld ms after %d clients were closed",
          control ? "control socket" : "metrics", kOpenFilesLimit, cpuShare, qlonglong(saturated.elapsed()),
          qlonglong(recoveryMs), kFreed);
    QVERIFY2(cpuShare < 0.1, QByteArray::number(cpuShare).constData());
    QVERIFY2(recoveryMs < 1000, QByteArray::number(recoveryMs).constData());

    for (int peer = 0; peer < peers.size(); ++peer)
        peers.reset(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit(30000));
    QCOMPARE(hub.exitCode(), 0);
    QByteArray said = hub.standardError();
    said.remove(0, said.indexOf("metrics on http://")); // the start-up lines but that one
    QCOMPARE(said.mid(said.indexOf('\n') + 1), QByteArray());
}

QTEST_GUILESS_MAIN(TestDescriptorLimit)
#include "tst_descriptorlimit.moc"
