// The hub in this process with tiny send buffers on its side of every
// connection, so that its sends come back partial or would block: with many
// senders and chunks of every size, each reader still receives the same
// stream, holding each sender's bytes whole and in order.

#include "Payloads.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QTest>

#include <random>

namespace {

constexpr int kSenders = 4;
constexpr int kReaders = 2; // besides the senders, which read too
constexpr int kTinySendBuffer = 1; // the kernel raises it to its minimum
constexpr int kSlowReceiveBuffer = 4096;
constexpr int kSlowReaderPause = 64; // rounds the slow reader lets pass between reads

} // namespace

class TestPartialSends : public QObject {
    Q_OBJECT
private slots:
    void everyReaderGetsEverySendersBytesInOrder_data();
    void everyReaderGetsEverySendersBytesInOrder();
};

void TestPartialSends::everyReaderGetsEverySendersBytesInOrder_data()
{
    QTest::addColumn<int>("shortest");
    QTest::addColumn<int>("longest");
    QTest::addColumn<int>("bytesPerSender");
    QTest::newRow("single bytes") << 1 << 1 << 4096;
    QTest::newRow("up to 64 bytes") << 1 << 64 << (64 << 10);
    QTest::newRow("up to 4 KiB") << 1 << 4096 << (256 << 10);
    QTest::newRow("16 to 256 KiB") << (16 << 10) << (256 << 10) << (512 << 10);
    QTest::newRow("1 byte to 256 KiB") << 1 << (256 << 10) << (512 << 10);
}

void TestPartialSends::everyReaderGetsEverySendersBytesInOrder()
{
    QFETCH(int, shortest);
    QFETCH(int, longest);
    QFETCH(int, bytesPerSender);

    RelayHubFixture hub;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kSenders + kReaders; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(hub.port(), i == kSenders ? kSlowReceiveBuffer : 0));
    QVERIFY(pumpUntil([&] { return hub.connections() == kSenders + kReaders; }));
    for (int i = 0; i < hub.connections(); ++i) {
        const int fd = hub.server.Socket().Connections(i).fd();
        QVERIFY(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTinySendBuffer, sizeof kTinySendBuffer) == 0);
    }

    // Sender k sends only its share of byte values, so that its bytes can
    // be picked out of a reader's stream.
    std::vector<QByteArray> planned;
    for (int k = 0; k < kSenders; ++k)
        planned.push_back(senderPayload(bytesPerSender, k, kSenders, k));
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(shortest, longest);
    std::vector<qsizetype> sentBytes(kSenders);
    std::size_t mostQueued = 0;
    const qint64 total = qint64(bytesPerSender) * kSenders;
    // The slow reader lets its queue build up between its reads.
    auto readAll = [&](int round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (i != kSenders || round % kSlowReaderPause == 0)
                clients[i]->poll();
        }
    };
    const QDeadlineTimer deadline(60000);
    for (int round = 0; !deadline.hasExpired(); ++round) {
        bool more = false;
        for (int k = 0; k < kSenders; ++k) {
            qsizetype &mine = sentBytes[std::size_t(k)];
            if (mine == bytesPerSender)
                continue;
            more = true;
            const QByteArray piece = planned[std::size_t(k)].mid(mine, length(random));
            QVERIFY(clients[std::size_t(k)]->send(piece));
            mine += piece.size();
        }
        LoopbackClient::pump();
        for (int i = 0; i < hub.connections(); ++i)
            mostQueued = std::max(mostQueued, hub.server.Socket().Connections(i).queuedBytes());
        readAll(round);
        if (!more)
            break;
    }
    QVERIFY(pumpUntil([&] {
        readAll(0);
        return std::all_of(clients.begin(), clients.end(), [&](const auto &c) { return c->received().size() >= total; });
    }, 30000));

    const QByteArray &reference = clients.front()->received();
    QCOMPARE(reference.size(), total);
    for (const auto &client : clients)
        QVERIFY(client->received() == reference);
    for (int k = 0; k < kSenders; ++k)
        QVERIFY(senderShare(reference, k, kSenders) == planned[std::size_t(k)]);
    QCOMPARE(hub.connections(), kSenders + kReaders);
    // The case is only made if the hub's sends did come back short.
    QVERIFY(mostQueued > 0);
    qInfo("%lld bytes to each of %d readers; the longest queue held %zu bytes", qlonglong(total),
          kSenders + kReaders, mostQueued);
}

QTEST_GUILESS_MAIN(TestPartialSends)
#include "tst_partialsends.moc"
