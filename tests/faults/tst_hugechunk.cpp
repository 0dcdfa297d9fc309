// An 8 MiB chunk without a line break, with the hub in this process: every
// client receives it whole, the slow one included, and the log stays within
// its bound, however the chunk reaches the relay.

#include "Payloads.h"
#include "RelayHubFixture.h"

#include <QTest>

namespace {

constexpr qsizetype kHugeChunk = 8 << 20;
// 200 rows of at most 64 bytes, each line followed by CR LF.
constexpr qsizetype kLogBound = kMaxLogLines * (FixedWidthLineCounter::kDefaultWidth + 2);

} // namespace

class TestHugeChunk : public QObject {
    Q_OBJECT
private slots:
    void relayedWholeWithTheLogBounded_data();
    void relayedWholeWithTheLogBounded();
};

void TestHugeChunk::relayedWholeWithTheLogBounded_data()
{
    QTest::addColumn<bool>("asOneChunk");
    QTest::newRow("one chunk of 8 MiB") << true;
    QTest::newRow("one send of 8 MiB, read as it comes") << false;
}

void TestHugeChunk::relayedWholeWithTheLogBounded()
{
    QFETCH(bool, asOneChunk);

    RelayHubFixture hub;
    // The log as each relayed chunk leaves it, whether read or handed over.
    qsizetype longestLog = 0;
    int chunks = 0;
    auto relayed = [&] {
        longestLog = std::max(longestLog, hub.log.text().size());
        ++chunks;
    };
    hub.server.OnClientRead = [&](QObject *, TServerClientWinSocket &socket) {
        hub.clientRead(socket);
        relayed();
    };
    LoopbackClient sender(hub.port());
    LoopbackClient reader(hub.port());
    LoopbackClient slow(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 3; }));
    QVERIFY(sender.send("before"));
    QVERIFY(slow.waitForBytes(6));

    // One line: a payload holds no CR LF.
    const QByteArray huge = payload(kHugeChunk, 1);
    if (asOneChunk) {
        relayChunk(huge, hub.log, hub.server.Socket());
        relayed();
        // 131072 rows of 64 bytes: far past 200, so the log is emptied.
        QVERIFY(hub.log.text().isEmpty());
    } else {
        QVERIFY(sender.send(huge, 30000));
    }
    for (LoopbackClient *client : {&sender, &reader, &slow}) {
        QVERIFY(client->waitForBytes(6 + kHugeChunk, 30000));
        QCOMPARE(client->received().size(), 6 + kHugeChunk);
        QVERIFY(client->received() == "before" + huge);
    }
    QVERIFY(longestLog <= kLogBound);
    QVERIFY(hub.log.rowCount() <= kMaxLogLines);

    // The history the hub now holds is what every client is given.
    const QByteArray log = hub.log.text();
    QVERIFY(reader.send("%"));
    for (LoopbackClient *client : {&sender, &reader, &slow}) {
        QVERIFY(client->waitForBytes(6 + kHugeChunk + 15 + log.size()));
        QVERIFY(client->received().endsWith(kHistoryMarker + log));
    }
    QCOMPARE(hub.connections(), 3);
    qInfo("%d chunk(s) relayed; the log held at most %lld bytes", chunks, qlonglong(longestLog));
}

QTEST_GUILESS_MAIN(TestHugeChunk)
#include "tst_hugechunk.moc"
