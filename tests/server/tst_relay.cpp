// The hub protocol: chunks are logged and relayed to every connection, the
// sender included; a chunk starting with '%' brings the history to everyone;
// the log is emptied once it holds more than 200 lines.

#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QTest>

using Chunks = QList<QByteArray>;

class TestRelay : public QObject {
    Q_OBJECT
private slots:
    void streamsOverLoopback_data();
    void streamsOverLoopback();
    void writesThatArriveTogetherAreOneChunk();
    void logLimit_data();
    void logLimit();
    void closedConnectionStillListedGetsNothing();
};

static const QByteArray marker(kHistoryMarker);

// Client 0 sends each chunk in turn and waits until all three clients have
// what the hub sent for it. Every client must see the same stream.
void TestRelay::streamsOverLoopback_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("log");

    QTest::newRow("message") << Chunks{"hello"} << QByteArray("hello") << QByteArray("hello\r\n");
    QTest::newRow("history of an empty log") << Chunks{"%"} << marker << QByteArray();
    QTest::newRow("history after two lines")
        << Chunks{"a", "b", "%"} << "ab" + marker + "a\r\nb\r\n" << QByteArray("a\r\nb\r\n");
    QTest::newRow("text after % is ignored")
        << Chunks{"x", "%please ignore"} << "x" + marker + "x\r\n" << QByteArray("x\r\n");
    QTest::newRow("space before % is a message")
        << Chunks{" %"} << QByteArray(" %") << QByteArray(" %\r\n");
    QTest::newRow("NUL and binary bytes are relayed and kept")
        << Chunks{QByteArray("ab\0cd", 5), QByteArray("\xff\xfe\r", 3), "%"}
        << QByteArray("ab\0cd\xff\xfe\r", 8) + marker + QByteArray("ab\0cd\r\n\xff\xfe\r\r\n", 12)
        << QByteArray("ab\0cd\r\n\xff\xfe\r\r\n", 12);
    QTest::newRow("CR LF chunks are relayed as sent")
        << Chunks{"line\r\n", "%"} << "line\r\n" + marker + "line\r\n\r\n" << QByteArray("line\r\n\r\n");
}

void TestRelay::streamsOverLoopback()
{
    QFETCH(Chunks, chunks);
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, log);

    RelayHubFixture hub;
    auto clients = hub.connect(3);
    qsizetype expected = 0;
    for (const QByteArray &chunk : chunks) {
        QVERIFY(clients[0]->send(chunk));
        expected = chunk.startsWith('%') ? expected + marker.size() + hub.log.text().size()
                                         : expected + chunk.size();
        for (auto &client : clients)
            QVERIFY(client->waitForBytes(expected));
    }
    for (auto &client : clients)
        QCOMPARE(client->received(), stream);
    QCOMPARE(hub.log.text(), log);
}

void TestRelay::writesThatArriveTogetherAreOneChunk()
{
    RelayHubFixture hub;
    auto clients = hub.connect(2);
    // The hub runs on this thread: nothing is read before the loop runs again.
    QVERIFY(clients[0]->send("a"));
    QVERIFY(clients[0]->send("b"));
    for (auto &client : clients)
        QVERIFY(client->waitForBytes(2));
    QCOMPARE(hub.log.text(), QByteArray("ab\r\n"));
    QCOMPARE(clients[1]->received(), QByteArray("ab"));
}

// The limit is on the count after the append: 200 keeps the log, 201 empties
// it, and the chunk that did it goes with the rest.
void TestRelay::logLimit_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<qsizetype>("linesLeft");

    const auto repeat = [](const QByteArray &chunk, int times) {
        Chunks chunks;
        for (int i = 0; i < times; ++i)
            chunks << chunk;
        return chunks;
    };
    QTest::newRow("200 lines stay") << repeat("line", 200) << qsizetype(200);
    QTest::newRow("the 201st empties") << repeat("line", 201) << qsizetype(0);
    QTest::newRow("and logging starts afresh") << repeat("line", 202) << qsizetype(1);
    QTest::newRow("100 chunks ending in CR LF are 200 lines") << repeat("x\r\n", 100) << qsizetype(200);
    QTest::newRow("the 101st such chunk empties") << repeat("x\r\n", 101) << qsizetype(0);
    QByteArray lines250;
    for (int i = 0; i < 250; ++i)
        lines250 += (i ? "\r\nline " : "line ") + QByteArray::number(i);
    QTest::newRow("a 250-line chunk empties at once") << Chunks{lines250} << qsizetype(0);
    QTest::newRow("a 8 MiB chunk without breaks empties at once")
        << Chunks{QByteArray(8 << 20, 'z')} << qsizetype(0);
    QTest::newRow("history requests change nothing")
        << repeat("line", 200) + Chunks{"%", "%%"} << qsizetype(200);
}

void TestRelay::logLimit()
{
    QFETCH(Chunks, chunks);
    QFETCH(qsizetype, linesLeft);

    TServerWinSocket noConnections;
    MessageLog log;
    for (const QByteArray &chunk : chunks)
        relayChunk(chunk, log, noConnections);
    QCOMPARE(log.rowCount(), linesLeft);
    if (linesLeft == 0)
        QCOMPARE(log.text(), QByteArray());
}

void TestRelay::closedConnectionStillListedGetsNothing()
{
    RelayHubFixture hub;
    auto clients = hub.connect(3);
    hub.server.Socket().Connections(1).Close();
    QCOMPARE(hub.connections(), 3);
    // No event may run between the close and the relay, or the sweep could
    // release the entry first.
    relayChunk("after", hub.log, hub.server.Socket());
    QCOMPARE(hub.connections(), 3);
    QVERIFY(clients[0]->waitForBytes(5));
    QVERIFY(clients[2]->waitForBytes(5));
    QVERIFY(clients[1]->waitForEof());
    QCOMPARE(clients[1]->received(), QByteArray());
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
