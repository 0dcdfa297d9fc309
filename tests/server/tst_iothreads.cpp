// The room served on I/O threads, in this process over loopback: one order
// for every client, whichever thread serves it and whichever thread read
// the chunk; a client gets what was relayed from its listing on; requests
// made on the room's thread (a kick, a close) reach the right thread; the
// list empties once every thread has closed and freed its clients; the
// operator's list never asks the kernel about a thread's descriptor.

#include "ConnectionTally.h"
#include "ControlChannel.h"
#include "ControlRequest.h"
#include "RelayHubFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <thread>
#include <poll.h>

namespace {

constexpr int kThreads = 4;

ServerSettings threadedSettings()
{
    ServerSettings settings = loopbackSettings();
    settings.ioThreads = kThreads;
    return settings;
}

bool allReceived(const std::vector<std::unique_ptr<LoopbackClient>> &clients, qsizetype bytes)
{
    return std::ranges::all_of(clients, [&](const auto &client) {
        client->poll();
        return client->received().size() >= bytes;
    });
}

quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// Reads until the hub's end of the stream without running the test's event
// loop, where the room's thread would hear of the close.
bool eofUnheard(LoopbackClient &client, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (client.poll(); !client.eof() && !deadline.hasExpired(); client.poll()) {
        pollfd readable{.fd = client.fd(), .events = POLLIN, .revents = 0};
        (void)::poll(&readable, 1, 10);
    }
    return client.eof();
}

} // namespace

class TestIoThreads : public QObject {
    Q_OBJECT
private slots:
    void everyClientGetsTheRoomsOneOrder();
    void aClientGetsWhatWasRelayedFromItsListingOn();
    void kickAndCloseReachTheClientsThread();
    void closeEndsEveryConnectionOnEveryThread();
    void closeRelaysNothingThatWaitsForTheRoom();
    void bytesBeforeTheRoomsResumeAreReadAndTheSenderHeardAfter_data();
    void bytesBeforeTheRoomsResumeAreReadAndTheSenderHeardAfter();
    void theListShowsPeersTheirThreadsHaveClosed();
    void randomRoomsMatchOneThreadsRelay();
};

// Senders on every thread talk at once, a few ask for the history: every
// client, on whichever thread, receives the same bytes, each sender's lines
// in the order sent, and each history reply holds the log as it was then.
void TestIoThreads::everyClientGetsTheRoomsOneOrder()
{
    RelayHubFixture hub(threadedSettings());
    QCOMPARE(hub.server.Socket().ioThreads(), kThreads);
    auto clients = hub.connect(24);
    QCOMPARE(hub.connections(), 24);
    constexpr int kSenders = 8;
    constexpr int kLines = 60;
    qsizetype expected = 0;
    for (int line = 0; line < kLines; ++line) {
        for (int sender = 0; sender < kSenders; ++sender) {
            const QByteArray text = "s" + QByteArray::number(sender) + " l" + QByteArray::number(line) + "\n";
            QVERIFY(clients[std::size_t(sender)]->send(text));
            expected += text.size();
        }
        // Each client's next chunk only after its last was read: one line
        // a chunk, so that the stream's lines can be told apart.
        QVERIFY(pumpUntil([&] { return allReceived(clients, expected); }, 10000));
    }
    QVERIFY(clients[20]->send("%"));
    QVERIFY(pumpUntil([&] {
        return std::ranges::all_of(clients, [](const auto &client) {
            client->poll();
            return client->received().contains(kHistoryMarker);
        });
    }, 10000));
    QVERIFY(pumpUntil([&] { return allReceived(clients, clients[0]->received().size()); }));
    QTest::qWait(50);
    for (const auto &client : clients)
        client->poll();
    const QByteArray stream = clients[0]->received();
    for (const auto &client : clients)
        QCOMPARE(client->received(), stream);
    const qsizetype marker = stream.indexOf(kHistoryMarker);
    const QByteArray relayed = stream.first(marker);
    for (int sender = 0; sender < kSenders; ++sender) {
        qsizetype from = 0;
        for (int line = 0; line < kLines; ++line) {
            const QByteArray text = "s" + QByteArray::number(sender) + " l" + QByteArray::number(line) + "\n";
            from = relayed.indexOf(text, from);
            QVERIFY2(from >= 0, text.constData());
        }
    }
    QCOMPARE(stream.sliced(marker + qsizetype(sizeof kHistoryMarker) - 1), hub.log.text());
}

// A client listed while the room relays gets a suffix of what the others
// get, beginning at a chunk: nothing relayed before it was listed, nothing
// after it lost.
void TestIoThreads::aClientGetsWhatWasRelayedFromItsListingOn()
{
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(kThreads);
    std::vector<std::unique_ptr<LoopbackClient>> late;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        QVERIFY(clients[0]->send("line " + QByteArray::number(round) + "\n"));
        late.push_back(std::make_unique<LoopbackClient>(hub.port()));
        LoopbackClient::pump();
    }
    QVERIFY(pumpUntil([&] { return hub.connections() == kThreads + kRounds; }));
    // Every client polled each time: what it has is then what it was sent.
    const auto allEndWith = [](const auto &group, const QByteArray &last) {
        bool all = true;
        for (const auto &client : group) {
            client->poll();
            all = all && client->received().endsWith(last);
        }
        return all;
    };
    const QByteArray lastLine = "line " + QByteArray::number(kRounds - 1) + "\n";
    QVERIFY(pumpUntil([&] { return allEndWith(clients, lastLine); }, 10000));
    QVERIFY(clients[1]->send("end\n"));
    QVERIFY(pumpUntil([&] { return allEndWith(clients, "end\n") && allEndWith(late, "end\n"); }, 10000));
    const QByteArray &whole = clients[0]->received();
    for (const auto &client : clients)
        QCOMPARE(client->received(), whole);
    for (const auto &client : late) {
        const QByteArray &part = client->received();
        QVERIFY(whole.endsWith(part));
        const qsizetype from = whole.size() - part.size();
        QVERIFY2(from == 0 || whole[from - 1] == '\n', part.left(20).constData());
    }
}

// A kick chosen on the room's thread resets that client on its own thread
// and is counted once; a close asked for there is an orderly one. The
// others go on relaying.
void TestIoThreads::kickAndCloseReachTheClientsThread()
{
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(2 * kThreads);
    TServerWinSocket &list = hub.server.Socket();
    list.Connections(3).cut(CutReason::Kicked);
    list.Connections(5).Close();
    QVERIFY(clients[3]->waitForEof());
    QVERIFY(clients[3]->wasReset());
    QVERIFY(clients[5]->waitForEof());
    QVERIFY(!clients[5]->wasReset());
    QVERIFY(pumpUntil([&] { return hub.connections() == 2 * kThreads - 2; }));
    QCOMPARE(list.tally().cut(CutReason::Kicked), 1);
    QVERIFY(clients[0]->send("still here\n"));
    for (const int i : {0, 1, 2, 4, 6, 7})
        QVERIFY(clients[std::size_t(i)]->waitUntil([&] { return clients[std::size_t(i)]->received() == "still here\n"; }));
}

// Close() returns with no client connected on any thread; each peer sees
// its end, and the list is empty once the threads have freed them. A
// client that leaves by itself is released too.
void TestIoThreads::closeEndsEveryConnectionOnEveryThread()
{
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(3 * kThreads);
    clients[0]->closeNow();
    QVERIFY(pumpUntil([&] { return hub.connections() == 3 * kThreads - 1; }));
    TServerWinSocket &list = hub.server.Socket();
    list.Close();
    for (int i = 0; i < list.ActiveConnections(); ++i)
        QVERIFY(!list.Connections(i).connected());
    QCOMPARE(hub.connections(), 0);
    for (std::size_t i = 1; i < clients.size(); ++i)
        QVERIFY(clients[i]->waitForEof());
}

// A chunk a thread handed over waits for the room while the client's
// reading is held; the hold is given back, and before the room has read the
// chunk, Close() comes. The chunk goes unread, as it would in a socket
// closed then: the log takes nothing, and no client is sent anything, at
// the close or on the loop's turns after it.
void TestIoThreads::closeRelaysNothingThatWaitsForTheRoom()
{
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(2 * kThreads);
    TServerWinSocket &list = hub.server.Socket();
    list.pauseReading(true);
    for (const int i : {1, 6})
        QVERIFY(clients[std::size_t(i)]->send("waiting " + QByteArray::number(i) + "\n"));
    QVERIFY(pumpUntil([&] { return list.Connections(1).holds(ReadHold::Paused) && list.Connections(6).holds(ReadHold::Paused); }));
    list.pauseReading(false); // their chunks are to be read on the loop's next turn
    list.Close();
    QVERIFY(hub.log.text().isEmpty());
    for (const auto &client : clients)
        QVERIFY(client->waitForEof());
    LoopbackClient::pump();
    QVERIFY(hub.log.text().isEmpty());
    for (const auto &client : clients)
        QCOMPARE(client->received(), QByteArray());
}

// A sender's next bytes come while the room, whose loop does not run, has
// not yet taken its last read: they are read when the room lets its thread
// read on, and the sender is heard after that, whether it falls quiet and
// speaks again or ends its side.
void TestIoThreads::bytesBeforeTheRoomsResumeAreReadAndTheSenderHeardAfter_data()
{
    QTest::addColumn<bool>("closes");
    QTest::newRow("quiet, then more") << false;
    QTest::newRow("ends its side") << true;
}

void TestIoThreads::bytesBeforeTheRoomsResumeAreReadAndTheSenderHeardAfter()
{
    QFETCH(bool, closes);
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(2);
    LoopbackClient &sender = *clients[0];
    LoopbackClient &listener = *clients[1];
    // Time for the sender's thread to read and hand over, the room's loop
    // standing still meanwhile.
    const auto threadTurn = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    QVERIFY(sender.send("one\n"));
    threadTurn();
    QVERIFY(sender.send("two\n"));
    threadTurn();
    if (closes)
        sender.closeNow();
    QVERIFY(pumpUntil([&] { return listener.poll(), listener.received() == "one\ntwo\n"; }));
    if (closes) {
        QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    } else {
        QTest::qWait(100); // its last Resume found nothing more to read
        QVERIFY(sender.send("three\n"));
        QVERIFY(pumpUntil([&] { return listener.poll(), listener.received() == "one\ntwo\nthree\n"; }));
    }
    // One chunk a read, each logged as its own.
    QCOMPARE(hub.log.text(), closes ? QByteArray("one\n\r\ntwo\n\r\n") : QByteArray("one\n\r\ntwo\n\r\nthree\n\r\n"));
}

// Clients end their side and their threads close them; the room's thread,
// whose loop does not run meanwhile, still lists them as connected. The
// operator's list shows each listed client's own address and port all the
// same: nothing asks the kernel about a descriptor a thread has let go of.
void TestIoThreads::theListShowsPeersTheirThreadsHaveClosed()
{
    RelayHubFixture hub(threadedSettings());
    auto clients = hub.connect(2 * kThreads);
    std::vector<int> ports;
    for (const auto &client : clients)
        ports.push_back(localPort(client->fd()));
    std::ranges::sort(ports);
    for (std::size_t i = 0; i < clients.size(); i += 2)
        QVERIFY(::shutdown(clients[i]->fd(), SHUT_WR) == 0);
    for (std::size_t i = 0; i < clients.size(); i += 2)
        QVERIFY(eofUnheard(*clients[i]));
    ControlChannel control(hub.server.Socket(), [] { return QString(); });
    const QByteArray answer = control.answer(parseControlRequest("clients\n"));
    const QJsonArray rows = QJsonDocument::fromJson(answer).object().value("clients").toArray();
    QCOMPARE(rows.size(), qsizetype(clients.size()));
    std::vector<int> listed;
    for (const QJsonValue &row : rows) {
        QCOMPARE(row.toObject().value("address").toString(), QStringLiteral("127.0.0.1"));
        listed.push_back(row.toObject().value("port").toInt());
    }
    std::ranges::sort(listed);
    QCOMPARE(listed, ports);
}

// Random rooms, seeded: clients join and leave, any of them sends a chunk
// (text, binary bytes, CR LF, a history request) one at a time. After each
// chunk every client has exactly what the relay on one thread would have
// sent it since it joined: the relay's own log function, fed the same
// chunks, is the model.
void TestIoThreads::randomRoomsMatchOneThreadsRelay()
{
    constexpr int kSeeds = 12;
    constexpr int kSteps = 80;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        QRandomGenerator random{quint32(seed)};
        RelayHubFixture hub(threadedSettings());
        MessageLog model;
        std::vector<std::unique_ptr<LoopbackClient>> clients = hub.connect(3);
        std::vector<QByteArray> expected(clients.size());
        for (int step = 0; step < kSteps; ++step) {
            const int action = random.bounded(10);
            if (action == 0 && clients.size() < 12) {
                clients.push_back(std::make_unique<LoopbackClient>(hub.port()));
                expected.emplace_back();
                QVERIFY(pumpUntil([&] { return hub.connections() == int(clients.size()); }));
                continue;
            }
            if (action == 1 && clients.size() > 2) {
                const auto leaving = std::size_t(random.bounded(int(clients.size())));
                clients.erase(clients.begin() + qsizetype(leaving));
                expected.erase(expected.begin() + qsizetype(leaving));
                QVERIFY(pumpUntil([&] { return hub.connections() == int(clients.size()); }));
                continue;
            }
            QByteArray chunk;
            if (action == 2)
                chunk = "%";
            else {
                const int length = 1 + random.bounded(300);
                for (int i = 0; i < length; ++i)
                    chunk.append(char(random.bounded(4) == 0 ? random.bounded(256) : 'a' + random.bounded(26)));
                if (random.bounded(3) == 0)
                    chunk.append("\r\n");
                if (chunk.startsWith('%'))
                    chunk[0] = '#'; // a history request is its own action
            }
            const QByteArray sent = logChunk(chunk, model);
            for (QByteArray &stream : expected)
                stream += sent;
            QVERIFY(clients[std::size_t(random.bounded(int(clients.size())))]->send(chunk));
            QVERIFY2(pumpUntil([&] { return allReceived(clients, 0) && std::ranges::equal(clients, expected, [](const auto &client, const QByteArray &stream) {
                                     return client->received().size() >= stream.size();
                                 }); }, 10000),
                     qPrintable(QStringLiteral("seed %1, step %2").arg(seed).arg(step)));
            for (std::size_t i = 0; i < clients.size(); ++i)
                QVERIFY2(clients[i]->received() == expected[i], qPrintable(QStringLiteral("seed %1, step %2, client %3").arg(seed).arg(step).arg(i)));
        }
        QCOMPARE(hub.log.text(), model.text());
    }
}

QTEST_GUILESS_MAIN(TestIoThreads)
#include "tst_iothreads.moc"
