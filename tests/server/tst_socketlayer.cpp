// The socket layer over real loopback sockets: the connection list and its
// deferred release, output that waits in order instead of being dropped, the
// cap on what one client may hold up, quiet handling of peers' faults, and
// the endpoint's errors.

#include "EListError.h"
#include "ESocketError.h"
#include "Payloads.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QTest>

#include <netinet/in.h>

namespace {

quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

quint16 peerPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

class TestSocketLayer : public QObject {
    Q_OBJECT
private slots:
    void listKeepsAcceptanceOrderAndReleasesLater();
    void indexOutsideTheListIsAListError();
    void slowReaderGetsEveryByteInOrder_data();
    void slowReaderGetsEveryByteInOrder();
    void clientThatNeverReadsIsCutAtTheCap();
    void peerFaultsCloseQuietly_data();
    void peerFaultsCloseQuietly();
    void endpointErrors();
    void closeEndsEveryConnectionThenTheListener();
    void restartBindsDespiteTimeWait();
};

void TestSocketLayer::listKeepsAcceptanceOrderAndReleasesLater()
{
    RelayHubFixture hub;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 4; ++i) {
        auto more = hub.connect(1);
        clients.push_back(std::move(more.front()));
    }
    TServerWinSocket &list = hub.server.Socket();
    for (int i = 0; i < 4; ++i)
        QCOMPARE(peerPort(list.Connections(i).fd()), localPort(clients[size_t(i)]->fd()));

    // A client's close is seen by the hub, and only a later pass releases it.
    clients[1]->closeNow();
    QVERIFY(pumpUntil([&] { return hub.connections() == 3; }));
    QCOMPARE(peerPort(list.Connections(0).fd()), localPort(clients[0]->fd()));
    QCOMPARE(peerPort(list.Connections(1).fd()), localPort(clients[2]->fd()));
    QCOMPARE(peerPort(list.Connections(2).fd()), localPort(clients[3]->fd()));

    // Closed from the hub's side: listed but not connected until the loop runs.
    TServerClientWinSocket &first = list.Connections(0);
    first.Close();
    QVERIFY(!first.connected());
    QCOMPARE(first.ReceiveText(), QByteArray());
    QCOMPARE(hub.connections(), 3);
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));
    QVERIFY(hub.log.text().isEmpty());
}

void TestSocketLayer::indexOutsideTheListIsAListError()
{
    RelayHubFixture hub;
    auto clients = hub.connect(2);
    for (int index : {2, -1}) {
        try {
            hub.server.Socket().Connections(index);
            QFAIL("no error raised");
        } catch (const EListError &error) {
            QCOMPARE(QByteArray(error.what()), "List index out of bounds (" + QByteArray::number(index) + ")");
        }
    }
}

// A reader with tiny buffers on both ends: the hub's sends come back partial
// or would block, and what is left must follow later, whole and in order.
void TestSocketLayer::slowReaderGetsEveryByteInOrder_data()
{
    // Chunks handed over this many at a time: one by one (SendText), or in
    // runs, the first into an empty queue (one gathering send, whatever
    // the socket does not take queued), the later behind it.
    QTest::addColumn<int>("run");
    QTest::newRow("one by one") << 1;
    QTest::newRow("in runs of 5") << 5;
    QTest::newRow("all in one run") << 24;
}

void TestSocketLayer::slowReaderGetsEveryByteInOrder()
{
    QFETCH(int, run);
    RelayHubFixture hub;
    LoopbackClient slow(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    TServerClientWinSocket &connection = hub.server.Socket().Connections(0);
    const int tiny = 4096;
    setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);

    QByteArray expected;
    std::vector<QByteArray> chunks;
    for (int i = 0; i < 24; ++i) {
        // An empty chunk now and then, which sends nothing.
        const QByteArray chunk = i % 7 == 3 ? QByteArray() : payload(1000 + i * 9973, i);
        chunks.push_back(chunk);
        expected += chunk;
        if (int(chunks.size()) == run || i == 23) {
            QVERIFY(run == 1 ? connection.SendText(chunks.front()) : connection.SendTexts(chunks));
            chunks.clear();
        }
    }
    QVERIFY(connection.queuedBytes() > 0);
    QVERIFY(slow.waitForBytes(expected.size(), 20000));
    QCOMPARE(slow.received().size(), expected.size());
    QVERIFY(slow.received() == expected);
    QCOMPARE(connection.queuedBytes(), std::size_t(0));
}

void TestSocketLayer::clientThatNeverReadsIsCutAtTheCap()
{
    RelayHubFixture hub;
    LoopbackClient stalled(hub.port(), 4096);
    LoopbackClient reader(hub.port());
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));

    // The stalled connection is released once cut, while the reader is
    // waited for: the tally, not the connection, says whether it was.
    const ConnectionTally &tally = hub.server.Socket().tally();
    const qsizetype chunkSize = 1 << 20;
    const int chunks = int(TServerClientWinSocket::kMaxQueuedBytes / chunkSize) + 8;
    qsizetype sent = 0;
    bool cutBeforeTheCapWasReached = false;
    for (int i = 0; i < chunks; ++i) {
        if (tally.cut(CutReason::OverQueueCap) > 0 && sent < qsizetype(TServerClientWinSocket::kMaxQueuedBytes))
            cutBeforeTheCapWasReached = true;
        relayChunk(payload(chunkSize, i), hub.log, hub.server.Socket());
        sent += chunkSize;
        QVERIFY(reader.waitForBytes(sent, 20000));
    }
    QVERIFY(!cutBeforeTheCapWasReached);
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    QCOMPARE(reader.received().size(), sent);
    QVERIFY(stalled.waitForEof());
    QVERIFY(stalled.received().size() < sent);
    QCOMPARE(hub.server.Socket().tally().cut(CutReason::OverQueueCap), std::uint64_t(1));
}

void TestSocketLayer::peerFaultsCloseQuietly_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("FIN") << "fin";
    QTest::newRow("RST after sending") << "rst-after-send";
    QTest::newRow("RST with output queued for it") << "rst-queued";
    QTest::newRow("write side shut down") << "shutdown-write";
}

void TestSocketLayer::peerFaultsCloseQuietly()
{
    QFETCH(QString, fault);

    RelayHubFixture hub;
    QStringList errors;
    hub.server.onException = [&](const std::exception &error) { errors << error.what(); };
    LoopbackClient watcher(hub.port());
    LoopbackClient peer(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));

    if (fault == "fin") {
        peer.closeNow();
    } else if (fault == "rst-after-send") {
        QVERIFY(peer.send("last words"));
        peer.reset();
    } else if (fault == "rst-queued") {
        relayChunk(QByteArray(4 << 20, 'q'), hub.log, hub.server.Socket());
        QVERIFY(hub.server.Socket().Connections(1).queuedBytes() > 0);
        peer.reset();
    } else if (fault == "shutdown-write") {
        ::shutdown(peer.fd(), SHUT_WR);
    }
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    QVERIFY(errors.isEmpty());

    // The watcher is unaffected: what was relayed before still arrives, and
    // the hub goes on relaying.
    relayChunk("still here", hub.log, hub.server.Socket());
    QVERIFY(watcher.waitUntil([&] { return watcher.received().endsWith("still here"); }, 20000));
    const QByteArray before = watcher.received().chopped(10);
    if (fault == "rst-queued")
        QVERIFY(before == QByteArray(4 << 20, 'q'));
    else if (fault == "rst-after-send") // relayed only if read before the reset
        QVERIFY(before == "last words" || before.isEmpty());
    else
        QCOMPARE(before, QByteArray());
    QVERIFY(!watcher.eof());
}

void TestSocketLayer::endpointErrors()
{
    RelayHubFixture first;
    QCOMPARE(first.server.Socket().LocalAddress(), QStringLiteral("127.0.0.1"));

    TServerSocket second;
    second.address = QStringLiteral("127.0.0.1");
    second.Port = first.port();
    second.Loaded();
    try {
        second.SetActive(true);
        QFAIL("a second listener took the port");
    } catch (const ESocketError &error) {
        QCOMPARE(QByteArray(error.what()), "Windows socket error: Address already in use (98), on API 'bind'");
    }
    QVERIFY(!second.Active());
    QCOMPARE(second.Socket().LocalAddress(), QString());

    // Activating again while active changes nothing.
    const quint16 port = first.port();
    first.server.SetActive(true);
    QCOMPARE(first.port(), port);
    try {
        first.server.Socket().Listen(QStringLiteral("127.0.0.1"), 0);
        QFAIL("listened twice");
    } catch (const ESocketError &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("Can't listen on an open socket"));
    }

    TServerSocket everywhere;
    everywhere.Port = 0;
    everywhere.Loaded();
    everywhere.SetActive(true);
    QCOMPARE(everywhere.Socket().LocalAddress(), QStringLiteral("0.0.0.0"));
}

void TestSocketLayer::closeEndsEveryConnectionThenTheListener()
{
    RelayHubFixture hub;
    auto clients = hub.connect(5);
    const quint16 port = hub.port();
    hub.server.Socket().Close();
    QCOMPARE(hub.connections(), 0);
    QVERIFY(!hub.server.Active());
    for (auto &client : clients) {
        QVERIFY(client->waitForEof());
        QCOMPARE(client->received(), QByteArray());
    }
    QVERIFY(!LoopbackClient(port).connected());
}

void TestSocketLayer::restartBindsDespiteTimeWait()
{
    quint16 port = 0;
    {
        RelayHubFixture hub;
        port = hub.port();
        auto clients = hub.connect(3);
        // The hub closes first, so its side of each connection waits in TIME_WAIT.
        hub.server.Socket().Close();
        for (auto &client : clients)
            QVERIFY(client->waitForEof());
    }
    TServerSocket again;
    again.address = QStringLiteral("127.0.0.1");
    again.Port = port;
    again.Loaded();
    again.SetActive(true);
    QVERIFY(again.Active());
}

QTEST_GUILESS_MAIN(TestSocketLayer)
#include "tst_socketlayer.moc"
