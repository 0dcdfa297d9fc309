// Random bytes from many clients at once against the built hub, history
// requests among them. Chunks from different clients interleave and a '%'
// may begin a chunk wherever a read happens to split a send, so what each
// watcher receives cannot be foretold; that every watcher receives the very
// same stream can, and the hub must stay up and quiet throughout.

#include "HubChecks.h"
#include "Relay.h"

#include <QTest>

#include <random>

namespace {

constexpr int kSenders = 16;
constexpr int kSendsEach = 32;
constexpr int kLongestSend = 4096;
constexpr double kRequestShare = 0.1; // sends that begin with '%'

} // namespace

class TestGarbage : public QObject {
    Q_OBJECT
private slots:
    void everyWatcherSeesTheSameStream();
};

void TestGarbage::everyWatcherSeesTheSameStream()
{
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseline = probe.descriptors();
    PeerSet peers(hub.port());
    // The last client sends nothing but the closing sentinel.
    const std::vector<int> clients = connectAccepted(peers, probe, kSenders + 1, {.keep = true});
    QCOMPARE(int(clients.size()), kSenders + 1);
    const int closer = clients.back();

    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(1, kLongestSend);
    std::bernoulli_distribution request(kRequestShare);
    for (int round = 0; round < kSendsEach; ++round) {
        for (int k = 0; k < kSenders; ++k) {
            QByteArray garbage(length(random), Qt::Uninitialized);
            for (char &b : garbage)
                b = char(byte(random));
            if (request(random))
                garbage[0] = kHistoryRequest;
            peers.send(clients[std::size_t(k)], garbage);
        }
        peers.pump(0);
    }
    QVERIFY(peers.pumpUntil([&] {
        return std::all_of(clients.begin(), clients.end(), [&](int peer) { return peers.outboxEmpty(peer); });
    }));

    // Whatever the hub relays after the sentinel may still be on its way;
    // up to the sentinel every stream must be the same.
    const QByteArray sentinel = "#sentinel:" + QByteArray::number(random()) + QByteArray::number(random()) + "#";
    QVERIFY(peers.sendAll(closer, sentinel));
    QVERIFY(peers.pumpUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [&](int peer) { return peers[peer].stream.contains(sentinel); });
    }));
    auto upToSentinel = [&](int peer) {
        const QByteArray &stream = peers[peer].stream;
        return stream.left(stream.indexOf(sentinel) + sentinel.size());
    };
    const QByteArray reference = upToSentinel(closer);
    for (const int peer : clients) {
        QVERIFY(!peers[peer].ended);
        QCOMPARE(upToSentinel(peer).size(), reference.size());
        QVERIFY(upToSentinel(peer) == reference);
    }
    const qsizetype replies = reference.count(kHistoryMarker);
    qInfo("%d clients made %d random sends each; every watcher got the same %lld bytes, %lld history replies among them",
          kSenders, kSendsEach, qlonglong(reference.size()), qlonglong(replies));
    QVERIFY(replies > 0);

    for (const int peer : clients)
        peers.close(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestGarbage)
#include "tst_garbage.moc"
