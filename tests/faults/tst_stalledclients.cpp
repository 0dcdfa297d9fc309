// Clients that never read, against the built hub: one stalls while others
// flood, one asks for the history in a loop. Each is cut once its queue
// passes the cap or has made no progress for kStallTime, whichever comes
// first; the hub's memory stays within the cap plus a margin, and everyone
// else receives every byte.

#include "FlowControl.h"
#include "HubChecks.h"
#include "OutputQueue.h"
#include "Payloads.h"
#include "Relay.h"
#include "TServerClientWinSocket.h"

#include <QElapsedTimer>
#include <QTest>

#include <cerrno>
#include <random>

namespace {

constexpr qint64 kCap = qint64(TServerClientWinSocket::kMaxQueuedBytes);
constexpr qint64 kStallMs = qint64(FlowControl::kStallTime.count());
// How late past kStallTime a stall cut may be seen: the hub looks every
// kCheckInterval, this test every round of its loop.
constexpr qint64 kCutLateMs = 2000;
// Room above the cap for what is not a stalled client's queue: the chunk
// being read, the allocator's slack. The queued chunks themselves are shared
// with the readers' queues, so those add next to nothing.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer pads every block with redzones and rounds it up to its
// own size classes, and keeps caches for every thread: the history
// spammer's case peaked 46.5, 47.9 and 57.6 MiB over the hub's start with
// 1, 2 and 8 I/O threads, about 1.3 MiB a thread.
constexpr qint64 kMemoryMargin = 36 << 20;
#else
constexpr qint64 kMemoryMargin = 8 << 20;
#endif
constexpr int kStalledReceiveBuffer = 4096;

constexpr int kSenders = 3;
constexpr qint64 kFloodBytes = 64 << 20;
// How far the senders may run ahead of the slowest reader: readers that keep
// up must never come near the cap themselves.
constexpr qint64 kFloodWindow = 4 << 20;

QByteArray sha1(QByteArrayView data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

} // namespace

class TestStalledClients : public QObject {
    Q_OBJECT
private slots:
    void stalledReaderIsCutWhileOthersGetEveryByte();
    void historySpammerThatNeverReadsIsCut();
};

void TestStalledClients::stalledReaderIsCutWhileOthersGetEveryByte()
{
    HubProcess hub(kHubArguments, memoryMeasuringEnvironment());
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseDescriptors = probe.descriptors();

    PeerSet peers(hub.port());
    std::vector<int> readers;
    for (int i = 0; i < kSenders; ++i)
        readers.push_back(peers.connect());
    const int watcher = peers.connect({.keep = true});
    readers.push_back(watcher);
    const int stalled = peers.connect({.receiveBuffer = kStalledReceiveBuffer, .stalled = true, .keep = true});
    for (const int peer : readers)
        QVERIFY(peer >= 0);
    QVERIFY(stalled >= 0);
    QVERIFY(waitForDescriptors(peers, probe, baseDescriptors + kSenders + 2));
    const qint64 baseMemory = probe.residentBytes();

    struct Sender {
        QByteArray block;
        qsizetype position = 0;
        qint64 offered = 0;
        QCryptographicHash sent{QCryptographicHash::Sha1};
    };
    std::vector<Sender> senders(kSenders);
    // Each sender sends only its share of byte values, so that its bytes can
    // be picked out of a watcher's stream.
    for (int k = 0; k < kSenders; ++k)
        senders[std::size_t(k)].block = senderPayload((4 << 20) + 4099 * k, k, kSenders, k);
    const qint64 share = kFloodBytes / kSenders;
    std::mt19937 random(99);
    std::uniform_int_distribution<qsizetype> pieceSize(1, 256 << 10);

    auto slowestReader = [&] {
        qint64 least = kFloodBytes;
        for (const int peer : readers)
            least = std::min(least, peers[peer].received);
        return least;
    };
    qint64 offered = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 cutMs = -1;
    qint64 offeredAtCut = -1;
    const QDeadlineTimer deadline(120000);
    for (int round = 0; slowestReader() < share * kSenders && !deadline.hasExpired(); ++round) {
        for (int k = 0; k < kSenders; ++k) {
            Sender &sender = senders[std::size_t(k)];
            if (!peers.outboxEmpty(k) || sender.offered == share || offered - slowestReader() > kFloodWindow)
                continue;
            const qsizetype size = std::min({pieceSize(random), qsizetype(share - sender.offered),
                                             sender.block.size() - sender.position});
            const QByteArray piece = sender.block.mid(sender.position, size);
            sender.position = (sender.position + size) % sender.block.size();
            sender.sent.addData(piece);
            sender.offered += size;
            offered += size;
            peers.send(k, piece);
        }
        peers.pump(5);
        for (const int peer : readers)
            QVERIFY2(!peers[peer].ended, "a reader that keeps up lost its connection");
        if (cutMs < 0 && probe.descriptors() == baseDescriptors + kSenders + 1) {
            cutMs = clock.elapsed();
            offeredAtCut = offered;
        }
    }
    QCOMPARE(slowestReader(), share * kSenders);

    // Every reader saw the same stream, and in it each sender's bytes whole
    // and in order.
    const QByteArray watched = peers[watcher].digest.result();
    for (const int peer : readers) {
        QCOMPARE(peers[peer].received, share * kSenders);
        QCOMPARE(peers[peer].digest.result(), watched);
    }
    for (int k = 0; k < kSenders; ++k)
        QCOMPARE(sha1(senderShare(peers[watcher].stream, k, kSenders)), senders[std::size_t(k)].sent.result());

    // The stalled client was cut and released; what it was given before
    // that is a beginning of the same stream.
    QVERIFY(waitForDescriptors(peers, probe, baseDescriptors + kSenders + 1));
    peers.resume(stalled);
    QVERIFY(peers.pumpUntil([&] { return peers[stalled].ended; }));
    const QByteArray &cut = peers[stalled].stream;
    QVERIFY(cut.size() < share * kSenders);
    QVERIFY(peers[watcher].stream.startsWith(cut));

    // Cut at the cap or at the stall time, whichever came first: not before
    // both (less than the cap offered, sooner than kStallTime), not long
    // after either. The stalled client was relayed no more than was offered,
    // and the senders never ran more than their window ahead of the readers.
    const qint64 growth = probe.peakResidentBytes() - baseMemory;
    qInfo("stalled client cut %lld ms into the flood, %s offered by then (cap %s, stall time %lld ms); "
          "it got %s before the cut and then read errno %d; hub memory: base %s, peak growth %s",
          qlonglong(cutMs), megabytes(offeredAtCut).constData(), megabytes(kCap).constData(),
          qlonglong(kStallMs), megabytes(cut.size()).constData(), peers[stalled].error,
          megabytes(baseMemory).constData(), megabytes(growth).constData());
    QVERIFY(cutMs >= 0);
    QVERIFY2(offeredAtCut >= kCap || cutMs >= kStallMs, "cut before its queue reached the cap or the stall time");
    const qint64 latestOffered = kCap + largestSendBuffer() + 2 * kFloodWindow;
    QVERIFY2(offeredAtCut <= latestOffered || cutMs <= kStallMs + kCutLateMs, "cut long after the cap and the stall time");
    QCOMPARE(peers[stalled].error, ECONNRESET);
    QVERIFY2(growth <= kCap + kMemoryMargin, megabytes(growth).constData());

    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// The log is filled to near its bound so that every reply is large; the
// spammer sends each '%' only once the previous reply has reached a watcher,
// so that each is a request of its own.
void TestStalledClients::historySpammerThatNeverReadsIsCut()
{
    HubProcess hub(kHubArguments, memoryMeasuringEnvironment());
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseDescriptors = probe.descriptors();

    PeerSet peers(hub.port());
    const int watcher = peers.connect({.keep = true});
    const int other = peers.connect({.keep = true});
    const int spammer = peers.connect({.receiveBuffer = kStalledReceiveBuffer, .stalled = true});
    QVERIFY(watcher >= 0 && other >= 0 && spammer >= 0);
    QVERIFY(waitForDescriptors(peers, probe, baseDescriptors + 3));

    const QByteArray fill(12000, 'h'); // 188 rows of 64 bytes: kept, not cleared
    QVERIFY(peers.sendAll(watcher, fill));
    QVERIFY(peers.pumpUntil([&] { return peers[other].received == fill.size(); }));
    const qint64 baseMemory = probe.residentBytes();

    // The first reply shows the log as the hub holds it: the fill, split
    // wherever its reads split it, each piece followed by CR LF.
    QVERIFY(peers.sendAll(spammer, "%"));
    QVERIFY(peers.pumpUntil([&] { return isHistoryOf(peers[watcher].stream.mid(fill.size()), fill); }));
    const QByteArray reply = peers[watcher].stream.mid(fill.size());

    auto released = [&] { return probe.descriptors() == baseDescriptors + 2; };
    const int maxRounds = int(2 * kCap / reply.size());
    int rounds = 1;
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer deadline(60000);
    for (; rounds < maxRounds && !released() && !deadline.hasExpired(); ++rounds) {
        const qint64 before = peers[watcher].received;
        peers.send(spammer, "%");
        QVERIFY(peers.pumpUntil([&] { return peers[watcher].received == before + reply.size() || released(); }));
    }
    QVERIFY2(released(), "the spammer was never cut");
    const qint64 cutMs = clock.elapsed();

    // The others go on: a message after the cut reaches both, behind every
    // reply the hub sent them, each whole.
    QVERIFY(peers.sendAll(other, "after"));
    QVERIFY(peers.pumpUntil([&] { return peers[watcher].stream.endsWith("after") && peers[other].stream.endsWith("after"); }));
    QCOMPARE(peers[other].stream, peers[watcher].stream);
    const QByteArray replies = peers[watcher].stream.mid(fill.size()).chopped(5);
    QCOMPARE(replies.size() % reply.size(), 0);
    const qsizetype replyCount = replies.size() / reply.size();
    QCOMPARE(replies, reply.repeated(replyCount));
    QVERIFY(replyCount >= rounds - 1);

    // Cut at the cap or at the stall time, whichever came first: not before
    // its queue could have held the cap (each reply counted with what its
    // entry costs) unless kStallTime had passed, and never much past the
    // cap, the kernel's buffers for it being small by comparison.
    const qint64 offered = replyCount * reply.size();
    const qint64 queueCould = offered + replyCount * qint64(OutputQueue::kEntryCost);
    const qint64 growth = probe.peakResidentBytes() - baseMemory;
    qInfo("spammer cut after %lld replies of %lld bytes (%s offered to it) in %lld ms (stall time %lld ms); "
          "hub memory peak growth %s",
          qlonglong(replyCount), qlonglong(reply.size()), megabytes(offered).constData(), qlonglong(cutMs),
          qlonglong(kStallMs), megabytes(growth).constData());
    QVERIFY2(queueCould > kCap || cutMs >= kStallMs, "cut before its queue reached the cap or the stall time");
    QVERIFY(offered < kCap + (8 << 20));
    QVERIFY2(growth <= kCap + kMemoryMargin, megabytes(growth).constData());

    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestStalledClients)
#include "tst_stalledclients.moc"
