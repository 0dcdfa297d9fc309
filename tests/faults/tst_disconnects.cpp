// Peers that leave in every way a TCP peer can, against the built hub: the
// clients connected throughout receive exactly what was sent, the hub stays
// up and silent, and its descriptors return to their baseline.

#include "HubChecks.h"
#include "Payloads.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

constexpr int kWatchers = 3;
constexpr int kTinyReceiveBuffer = 4096;
constexpr int kRequests = 20; // history requests from the leaver before its reset

enum class Departure { Fin, ResetWithOutputQueued, ResetDuringHistoryReplies, ShutdownWrite, ManyResetAtOnce };

} // namespace

Q_DECLARE_METATYPE(Departure)

class TestDisconnects : public QObject {
    Q_OBJECT
private slots:
    void othersLoseNothing_data();
    void othersLoseNothing();
};

void TestDisconnects::othersLoseNothing_data()
{
    QTest::addColumn<Departure>("departure");
    QTest::addColumn<int>("leavers");
    QTest::newRow("FIN right after its last chunk") << Departure::Fin << 1;
    QTest::newRow("RST with output queued for it") << Departure::ResetWithOutputQueued << 1;
    QTest::newRow("RST during history replies") << Departure::ResetDuringHistoryReplies << 1;
    QTest::newRow("shutdown of the write side") << Departure::ShutdownWrite << 1;
    QTest::newRow("200 clients resetting at once") << Departure::ManyResetAtOnce << 200;
}

void TestDisconnects::othersLoseNothing()
{
    QFETCH(Departure, departure);
    QFETCH(int, leavers);

    HubProcess hub;
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    PeerSet peers(hub.port());
    const int baseline = probe.descriptors() + kWatchers;
    const std::vector<int> watchers = connectAccepted(peers, probe, kWatchers, {.keep = true});
    QCOMPARE(int(watchers.size()), kWatchers);
    const int talker = watchers.front();
    const bool leaverReads = departure == Departure::Fin || departure == Departure::ShutdownWrite;
    const std::vector<int> leaving = connectAccepted(
        peers, probe, leavers,
        leaverReads ? PeerOptions{.keep = true} : PeerOptions{.receiveBuffer = kTinyReceiveBuffer, .stalled = true});
    QCOMPARE(int(leaving.size()), leavers);

    auto everyWatcherEndsWith = [&](const QByteArray &tail) {
        return peers.pumpUntil([&] {
            return std::all_of(watchers.begin(), watchers.end(),
                               [&](int peer) { return peers[peer].stream.endsWith(tail); });
        });
    };
    QByteArray expected = "before";
    QVERIFY(peers.sendAll(talker, expected));
    QVERIFY(everyWatcherEndsWith(expected));

    QElapsedTimer sinceDeparture;
    switch (departure) {
    case Departure::Fin: {
        const QByteArray last = "last words";
        QVERIFY(peers.sendAll(leaving[0], last));
        peers.close(leaving[0]);
        sinceDeparture.start();
        QVERIFY(everyWatcherEndsWith(last)); // data before the FIN is still relayed
        expected += last;
        break;
    }
    case Departure::ResetWithOutputQueued:
    case Departure::ManyResetAtOnce: {
        // More than the kernel buffers of a client that does not read: the
        // rest waits in the hub's queue for it when the reset comes.
        const QByteArray flood = payload(leavers > 1 ? 1 << 20 : 8 << 20, 1);
        QVERIFY(peers.sendAll(talker, flood));
        QVERIFY(everyWatcherEndsWith(flood.right(4096)));
        expected += flood;
        for (const int peer : leaving)
            peers.reset(peer);
        sinceDeparture.start();
        break;
    }
    case Departure::ResetDuringHistoryReplies: {
        const QByteArray fill(8000, 'h');
        QVERIFY(peers.sendAll(talker, fill));
        QVERIFY(everyWatcherEndsWith(fill));
        expected += fill;
        // Each '%' is sent once the previous reply has arrived, so each is a
        // request of its own; the leaver reads none of the replies.
        QVERIFY(peers.sendAll(leaving[0], "%"));
        QVERIFY(peers.pumpUntil([&] { return isHistoryOf(peers[talker].stream.mid(expected.size()), "before" + fill); }));
        const QByteArray reply = peers[talker].stream.mid(expected.size());
        for (int i = 1; i < kRequests; ++i) {
            QVERIFY(peers.sendAll(leaving[0], "%"));
            QVERIFY(everyWatcherEndsWith(expected + reply.repeated(i + 1)));
        }
        expected += reply.repeated(kRequests);
        peers.reset(leaving[0]);
        sinceDeparture.start();
        break;
    }
    case Departure::ShutdownWrite: {
        const QByteArray last = "half";
        QVERIFY(peers.sendAll(leaving[0], last));
        peers.shutdownWrite(leaving[0]);
        sinceDeparture.start();
        QVERIFY(everyWatcherEndsWith(last));
        expected += last;
        // The hub takes the half-close as a close: the leaver still gets its
        // own chunk back, then the end of the stream.
        QVERIFY(peers.pumpUntil([&] { return peers[leaving[0]].ended; }));
        QCOMPARE(peers[leaving[0]].error, 0);
        QCOMPARE(peers[leaving[0]].stream, expected);
        break;
    }
    }

    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const qint64 releaseMs = sinceDeparture.elapsed();
    QVERIFY(peers.sendAll(talker, "after"));
    expected += "after";
    QVERIFY(everyWatcherEndsWith("after"));
    for (const int peer : watchers) {
        QVERIFY(!peers[peer].ended);
        QCOMPARE(peers[peer].stream.size(), expected.size());
        QVERIFY(peers[peer].stream == expected);
    }
    qInfo("%d leaver(s) released within %lld ms; watchers got %lld bytes each, whole",
          leavers, qlonglong(releaseMs), qlonglong(expected.size()));

    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestDisconnects)
#include "tst_disconnects.moc"
