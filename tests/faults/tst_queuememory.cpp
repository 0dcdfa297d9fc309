// What a queue costs in memory when the chunks are small, with the hub in
// this process. A chunk is whatever one read yields, so many senders writing
// a byte at a time make the hub relay one-byte chunks, and every one waits
// in the queue of a client that reads slowly or not at all. However small
// they are, a stalled client's queue must not hold much more memory than its
// cap, and a client that stays behind for long must not cost more and more.

#include "ProcessProbe.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QCoreApplication>
#include <QTest>

#include <malloc.h>

namespace {

constexpr qint64 kCap = qint64(TServerClientWinSocket::kMaxQueuedBytes);
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer pads every block with redzones.
constexpr qint64 kMemoryMargin = 40 << 20;
#else
constexpr qint64 kMemoryMargin = 8 << 20;
#endif
constexpr int kMemoryCheckEvery = 8192; // chunks
constexpr int kTinySendBuffer = 1; // the kernel raises it to its minimum

// What the reader that stays behind keeps waiting, and how long it does.
constexpr std::size_t kBehindBy = 256 << 10;
constexpr int kBehindChunks = 400000;
constexpr qint64 kFlatMargin = 8 << 20;

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// This process's memory is what is measured: AddressSanitizer's quarantine
// would keep every freed block resident on purpose.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=0";
}
#endif

class TestQueueMemory : public QObject {
    Q_OBJECT
private slots:
    void smallChunksStayWithinTheCap_data();
    void smallChunksStayWithinTheCap();
    void readerThatStaysBehindCostsNoMoreOverTime();
};

void TestQueueMemory::smallChunksStayWithinTheCap_data()
{
    QTest::addColumn<int>("chunkSize");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("16 bytes") << 16;
    QTest::newRow("200 bytes") << 200;
    QTest::newRow("64 KiB") << (64 << 10);
}

void TestQueueMemory::smallChunksStayWithinTheCap()
{
    QFETCH(int, chunkSize);

    RelayHubFixture hub;
    LoopbackClient stalled(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    const TServerClientWinSocket &connection = hub.server.Socket().Connections(0);
    // The kernel's buffers would take megabytes of one-byte sends first.
    QVERIFY(setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &kTinySendBuffer, sizeof kTinySendBuffer) == 0);

    malloc_trim(0); // what earlier rows freed must not hide this row's growth
    const ProcessProbe probe(QCoreApplication::applicationPid());
    const qint64 base = probe.residentBytes();
    qint64 growth = 0;
    qint64 chunks = 0;
    std::size_t mostQueued = 0;
    // Past the cap in bytes alone, so the loop ends with the cut at the latest.
    const qint64 enough = kCap / chunkSize + (8 << 20);
    const QByteArray chunk(chunkSize, 'x');
    for (; chunks < enough && connection.connected() && growth <= kCap + kMemoryMargin; ++chunks) {
        relayChunk(QByteArray(chunk.constData(), chunk.size()), hub.log, hub.server.Socket());
        mostQueued = std::max(mostQueued, connection.queuedBytes());
        if (chunks % kMemoryCheckEvery == 0)
            growth = std::max(growth, probe.residentBytes() - base);
    }
    growth = std::max(growth, probe.residentBytes() - base);
    qInfo("%lld chunks of %d bytes relayed; the queue held up to %zu bytes of data, memory grew %.1f MiB; cut: %s",
          qlonglong(chunks), chunkSize, mostQueued, double(growth) / (1 << 20), connection.connected() ? "no" : "yes");
    QVERIFY2(growth <= kCap + kMemoryMargin, QByteArray::number(double(growth) / (1 << 20), 'f', 1).constData());
    QVERIFY(!connection.connected());
}

// The reader takes 4 KiB whenever more than kBehindBy waits for it, and the
// hub's send buffer for it is tiny, so its queue never empties.
void TestQueueMemory::readerThatStaysBehindCostsNoMoreOverTime()
{
    RelayHubFixture hub;
    LoopbackClient slow(hub.port(), 4096);
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
    const TServerClientWinSocket &connection = hub.server.Socket().Connections(0);
    QVERIFY(setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &kTinySendBuffer, sizeof kTinySendBuffer) == 0);

    const ProcessProbe probe(QCoreApplication::applicationPid());
    const QByteArray chunk(16, 'x');
    qint64 behindSince = -1; // memory once the queue first held kBehindBy
    std::size_t leastQueued = kBehindBy;
    char buffer[4096];
    for (int i = 0; i < kBehindChunks && connection.connected(); ++i) {
        relayChunk(QByteArray(chunk.constData(), chunk.size()), hub.log, hub.server.Socket());
        if (behindSince >= 0)
            leastQueued = std::min(leastQueued, connection.queuedBytes());
        if (connection.queuedBytes() <= kBehindBy)
            continue;
        if (behindSince < 0)
            behindSince = probe.residentBytes();
        ::recv(slow.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        LoopbackClient::pump();
    }
    QVERIFY(connection.connected());
    QVERIFY(behindSince > 0);
    QVERIFY(leastQueued > 0); // it never caught up
    const qint64 growth = probe.residentBytes() - behindSince;
    qInfo("%d chunks of %lld bytes to a reader always %zu to %zu bytes behind: memory grew %.1f MiB",
          kBehindChunks, qlonglong(chunk.size()), leastQueued, kBehindBy, double(growth) / (1 << 20));
    QVERIFY2(growth <= kFlatMargin, QByteArray::number(double(growth) / (1 << 20), 'f', 1).constData());
}

QTEST_GUILESS_MAIN(TestQueueMemory)
#include "tst_queuememory.moc"
