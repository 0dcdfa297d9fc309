// An 8 MiB chunk without a line break, with the hub in this process: every
// client receives it whole, the slow one included, and the log stays within
// its bound, however the chunk reaches the relay.

#include "RelayHubFixture.h"

#include <QTest>

namespace {

constexpr qsizetype kHugeChunk = 8 << 20;
// 200 rows of at most 64 bytes, each line followed by CR LF.
constexpr qsizetype kLogBound = kMaxLogLines * (FixedWidthLineCounter::kDefaultWidth + 2);

QByteArray hugeLine()
{
    QByteArray line(kHugeChunk, Qt::Uninitialized);
    for (qsizetype i = 0; i < line.size(); ++i)
        line[i] = char('a' + (i * 7 + i / 4099) % 26);
    return line;
}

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
    qsizetype longestLog = 0;
    int chunks = 0;
    hub.server.OnClientRead = [&](QObject *, TServerClientWinSocket &socket) {
        hub.relay.clientRead(socket);
        longestLog = std::max(longestLog, hub.log.text().size());
        ++chunks;
    };
    LoopbackClient sender(hub.port());
    LoopbackClient reader(hub.port());
    LoopbackClient slow(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 3; }));
    QVERIFY(sender.send("before"));
    QVERIFY(slow.waitForBytes(6));

    const QByteArray huge = hugeLine();
    if (asOneChunk) {
        relayChunk(huge, hub.log, hub.server.Socket());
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
    qInfo("%d chunk(s) read; the log held at most %lld bytes", chunks, qlonglong(longestLog));
}

QTEST_GUILESS_MAIN(TestHugeChunk)
#include "tst_hugechunk.moc"
