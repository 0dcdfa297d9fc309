// Thousands of clients on the built hub, past the 1024 descriptors that
// select() could watch: every one receives each relayed chunk and each
// history reply, whole.

#include "HubChecks.h"
#include "Relay.h"

#include <QElapsedTimer>
#include <QTest>

#include <sys/resource.h>

namespace {
constexpr int kClients = 3000;
} // namespace

class TestManyClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void everyClientReceivesEveryChunk();
};

// This process holds one end of every connection.
void TestManyClients::initTestCase()
{
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(kClients + 64))
        QSKIP("the hard open-files limit is too low for this many clients");
}

void TestManyClients::everyClientReceivesEveryChunk()
{
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseline = probe.descriptors();
    PeerSet peers(hub.port());

    QElapsedTimer timer;
    timer.start();
    const std::vector<int> clients = connectAccepted(peers, probe, kClients, {.keep = true});
    QCOMPARE(int(clients.size()), kClients);
    const qint64 connectMs = timer.elapsed();

    auto everyClientHas = [&](const QByteArray &expected) {
        return peers.pumpUntil([&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](int peer) { return peers[peer].received >= expected.size(); });
        }) && std::all_of(clients.begin(), clients.end(), [&](int peer) { return peers[peer].stream == expected; });
    };
    const QByteArray chunk = "one chunk for three thousand clients";
    timer.restart();
    QVERIFY(peers.sendAll(clients.back(), chunk));
    QVERIFY(everyClientHas(chunk));
    const qint64 relayMs = timer.elapsed();

    timer.restart();
    QVERIFY(peers.sendAll(clients.front(), "%"));
    QVERIFY(everyClientHas(chunk + kHistoryMarker + chunk + "\r\n"));
    const qint64 historyMs = timer.elapsed();
    qInfo("%d clients: connected and accepted in %lld ms, a chunk reached all in %lld ms, "
          "a history reply in %lld ms",
          kClients, qlonglong(connectMs), qlonglong(relayMs), qlonglong(historyMs));

    for (const int peer : clients)
        peers.close(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestManyClients)
#include "tst_manyclients.moc"
