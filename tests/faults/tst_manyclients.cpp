// Thousands of clients on the built hub, past the 1024 descriptors that
// select() could watch: every one receives each relayed chunk and each
// history reply, whole. A burst of connections made all at once, more than
// the listen queue can hold, is accepted to the last one: none is left
// believing it is connected while the hub never took it.

#include "HubChecks.h"
#include "Relay.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <sys/resource.h>

namespace {
constexpr int kClients = 3000;
constexpr int kBurst = 5000;
// A SYN that finds the queue full is retried after 1 s, then 3 s, 7 s...:
// every client of the burst is in by its third try.
constexpr int kBurstAcceptedWithinMs = 20000;
constexpr int kLeaving = 10000;
// Freeing 10,000 clients that leave at once takes the hub well under a
// second when each close and the sweep are linear. A step that went over
// every client for each close, with a system call or a lock in it (a
// thread's lookup, a peer's address asked of the kernel), is 50 million of
// those here, minutes, not seconds: the bound is 15 s, for a loaded machine.
// A quadratic step without one (a search of a line of pointers) costs too
// little here to be told from the system's share by time; tst_flowrules
// counts those steps instead.
constexpr int kLeftWithinMs = 15000;

// Pumps until every client has received `expected` and nothing else.
bool everyClientHas(PeerSet &peers, const std::vector<int> &clients, const QByteArray &expected)
{
    return peers.pumpUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [&](int peer) { return peers[peer].received >= expected.size(); });
    }) && std::all_of(clients.begin(), clients.end(), [&](int peer) { return peers[peer].stream == expected; });
}

// A hub, its descriptors before any client came, and the clients' side;
// each case connects its own clients.
struct Room {
    HubProcess hub;
    ProcessProbe probe{hub.pid()};
    int baseline = probe.descriptors();
    PeerSet peers{hub.port()};
};
} // namespace

class TestManyClients : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void everyClientReceivesEveryChunk();
    void burstOfConnectsIsAcceptedWhole();
    void tenThousandLeaveAtOnce();
};

// This process holds one end of every connection.
void TestManyClients::initTestCase()
{
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(std::max({kClients, kBurst, kLeaving}) + 64))
        QSKIP("the hard open-files limit is too low for this many clients");
}

void TestManyClients::everyClientReceivesEveryChunk()
{
    Room room;
    QVERIFY(room.hub.port() != 0);

    QElapsedTimer timer;
    timer.start();
    const std::vector<int> clients = connectAccepted(room.peers, room.probe, kClients, {.keep = true});
    QCOMPARE(int(clients.size()), kClients);
    const qint64 connectMs = timer.elapsed();

    const QByteArray chunk = "one chunk for three thousand clients";
    timer.restart();
    QVERIFY(room.peers.sendAll(clients.back(), chunk));
    QVERIFY(everyClientHas(room.peers, clients, chunk));
    const qint64 relayMs = timer.elapsed();

    timer.restart();
    QVERIFY(room.peers.sendAll(clients.front(), "%"));
    QVERIFY(everyClientHas(room.peers, clients, chunk + kHistoryMarker + chunk + "\r\n"));
    const qint64 historyMs = timer.elapsed();
    qInfo("%d clients: connected and accepted in %lld ms, a chunk reached all in %lld ms, "
          "a history reply in %lld ms",
          kClients, qlonglong(connectMs), qlonglong(relayMs), qlonglong(historyMs));

    for (const int peer : clients)
        room.peers.close(peer);
    QVERIFY(waitForDescriptors(room.peers, room.probe, room.baseline));
    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// Every connect is started before any is waited for, so the kernel's queue
// overflows unless the hub's is as large as the system allows and the hub
// empties it promptly.
void TestManyClients::burstOfConnectsIsAcceptedWhole()
{
    Room room;
    QVERIFY(room.hub.port() != 0);

    QElapsedTimer timer;
    timer.start();
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        const int peer = room.peers.connect({.keep = true, .waitForConnect = false});
        QVERIFY(peer >= 0);
        clients.push_back(peer);
    }
    const qint64 startedMs = timer.elapsed();
    auto connected = [&] {
        return int(
            std::count_if(clients.begin(), clients.end(), [&](int peer) { return room.peers[peer].connected; }));
    };
    auto failed = [&] {
        return int(
            std::count_if(clients.begin(), clients.end(), [&](int peer) { return room.peers[peer].ended; }));
    };
    const bool accepted = room.peers.pumpUntil(
        [&] { return connected() == kBurst && room.probe.descriptors() == room.baseline + kBurst; },
        kBurstAcceptedWithinMs);
    const qint64 acceptedMs = timer.elapsed();
    QVERIFY2(accepted, qPrintable(QStringLiteral("%1 of %2 clients connected, %3 failed, the hub took %4")
                                      .arg(connected()).arg(kBurst).arg(failed())
                                      .arg(room.probe.descriptors() - room.baseline)));
    QCOMPARE(failed(), 0);

    const QByteArray chunk = "one chunk for a burst of five thousand";
    timer.restart();
    QVERIFY(room.peers.sendAll(clients.front(), chunk));
    QVERIFY(everyClientHas(room.peers, clients, chunk));
    qInfo("%d connects started at once in %lld ms; all accepted by the hub after %lld ms; "
          "the next chunk reached all in %lld ms",
          kBurst, qlonglong(startedMs), qlonglong(acceptedMs), qlonglong(timer.elapsed()));

    for (const int peer : clients)
        room.peers.close(peer);
    QVERIFY(waitForDescriptors(room.peers, room.probe, room.baseline));
    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// One in a hundred has just sent a chunk, which the room reads and relays
// first; half of them reset instead of closing in order.
void TestManyClients::tenThousandLeaveAtOnce()
{
    Room room;
    QVERIFY(room.hub.port() != 0);
    const std::vector<int> clients = connectAccepted(room.peers, room.probe, kLeaving);
    QCOMPARE(int(clients.size()), kLeaving);

    QElapsedTimer timer;
    timer.start();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i % 100 == 0)
            room.peers.send(clients[i], "last words");
        if (i % 4 < 2)
            room.peers.close(clients[i]);
        else
            room.peers.reset(clients[i]);
    }
    QVERIFY2(waitForDescriptors(room.peers, room.probe, room.baseline, kLeftWithinMs),
             qPrintable(QStringLiteral("the hub still holds %1 of them")
                            .arg(room.probe.descriptors() - room.baseline)));
    qInfo("%d clients left at once; the hub had let them all go after %lld ms", kLeaving, qlonglong(timer.elapsed()));

    // The room goes on: two clients that come now have each other's chunk.
    const std::vector<int> after = connectAccepted(room.peers, room.probe, 2, {.keep = true});
    QCOMPARE(int(after.size()), 2);
    QVERIFY(room.peers.sendAll(after.front(), "after them"));
    QVERIFY(everyClientHas(room.peers, after, "after them"));
    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestManyClients)
#include "tst_manyclients.moc"
