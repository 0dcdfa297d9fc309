// The output queue in isolation: order and completeness of what it gives
// the kernel, and what it says it holds, since the hub's flow control and
// memory budget are only as good as that count.

#include "OutputQueue.h"

#include <QTest>

#include <random>
#include <sys/uio.h>

namespace {

// Takes everything out of the queue in pieces of at most `step` bytes, as
// partial sends would, and returns it.
QByteArray drain(OutputQueue &queue, std::size_t step)
{
    QByteArray out;
    while (!queue.empty()) {
        iovec parts[8];
        const int count = queue.gather(parts, 8);
        std::size_t taken = 0;
        for (int i = 0; i < count && taken < step; ++i) {
            const std::size_t part = std::min(parts[i].iov_len, step - taken);
            out.append(static_cast<const char *>(parts[i].iov_base), qsizetype(part));
            taken += part;
        }
        queue.consume(taken);
    }
    return out;
}

} // namespace

class TestOutputQueue : public QObject {
    Q_OBJECT
private slots:
    void givesBackEveryByteInOrder_data();
    void givesBackEveryByteInOrder();
    void smallChunksBehindOthersCostAboutTheirBytes();
    void largeChunksAreSharedNotCopied();
    void countsReturnToZeroWhenDrained();
};

void TestOutputQueue::givesBackEveryByteInOrder_data()
{
    QTest::addColumn<int>("smallest");
    QTest::addColumn<int>("largest");
    QTest::addColumn<int>("step");
    QTest::newRow("one-byte chunks, byte-sized sends") << 1 << 1 << 1;
    QTest::newRow("around the copy threshold") << int(OutputQueue::kCopyBelow) - 3 << int(OutputQueue::kCopyBelow) + 3 << 700;
    QTest::newRow("mixed sizes, odd sends") << 1 << 40000 << 4099;
    QTest::newRow("chunks that fill a block exactly") << int(OutputQueue::kBlockSize) / 64 << int(OutputQueue::kBlockSize) / 64 << (1 << 20);
}

void TestOutputQueue::givesBackEveryByteInOrder()
{
    QFETCH(int, smallest);
    QFETCH(int, largest);
    QFETCH(int, step);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> size(smallest, largest);
    OutputQueue queue;
    QByteArray expected;
    QByteArray sent;
    // The first chunk goes in with part of it already sent.
    const QByteArray first(300, 'f');
    queue.push(first, 120);
    expected += first.mid(120);
    for (int i = 0; i < 2000; ++i) {
        QByteArray chunk(size(random), Qt::Uninitialized);
        for (qsizetype j = 0; j < chunk.size(); ++j)
            chunk[j] = char(random());
        queue.push(chunk);
        expected += chunk;
        if (i % 500 == 499) // the socket drains between pushes
            sent += drain(queue, std::size_t(step));
    }
    QCOMPARE(queue.bytes(), std::size_t(expected.size() - sent.size()));
    sent += drain(queue, std::size_t(step));
    QVERIFY(sent == expected);
}

// A stalled client's queue of one-byte chunks: each in an entry of its own
// held about 57 bytes of memory per byte. Copied into blocks, they cost
// their bytes plus a block's header now and then.
void TestOutputQueue::smallChunksBehindOthersCostAboutTheirBytes()
{
    OutputQueue queue;
    const QByteArray byte("x");
    constexpr int kChunks = 200000;
    for (int i = 0; i < kChunks; ++i)
        queue.push(byte);
    QCOMPARE(queue.bytes(), std::size_t(kChunks));
    QCOMPARE(queue.sharedBytes(), std::size_t(0));
    QVERIFY2(queue.ownMemory() < std::size_t(kChunks) * 11 / 10, QByteArray::number(qulonglong(queue.ownMemory())));
    QVERIFY(queue.ownMemory() >= std::size_t(kChunks));
}

void TestOutputQueue::largeChunksAreSharedNotCopied()
{
    OutputQueue first;
    OutputQueue second;
    const QByteArray chunk(1 << 20, 'L');
    first.push(QByteArray("head"));
    second.push(QByteArray("head"));
    for (int i = 0; i < 8; ++i) {
        first.push(chunk);
        second.push(chunk);
    }
    // Held by handle: the queues point at the very bytes relayed.
    iovec parts[2];
    QCOMPARE(first.gather(parts, 2), 2);
    QCOMPARE(parts[1].iov_base, static_cast<const void *>(chunk.constData()));
    QCOMPARE(first.sharedBytes(), std::size_t(8) << 20);
    QVERIFY(first.ownMemory() < 4096); // entries only, no copies
    QCOMPARE(second.sharedBytes(), first.sharedBytes());
}

void TestOutputQueue::countsReturnToZeroWhenDrained()
{
    OutputQueue queue;
    queue.push(QByteArray(5000, 'a'));
    for (int i = 0; i < 1000; ++i)
        queue.push(QByteArray(i % 600 + 1, 'b'));
    QVERIFY(queue.heldMemory() > queue.bytes() / 2);
    drain(queue, 3333);
    QCOMPARE(queue.bytes(), std::size_t(0));
    QCOMPARE(queue.ownMemory(), std::size_t(0));
    QCOMPARE(queue.sharedBytes(), std::size_t(0));
    queue.push(QByteArray(10, 'c'));
    queue.clear();
    QVERIFY(queue.empty());
    QCOMPARE(queue.heldMemory(), std::size_t(0));
}

QTEST_APPLESS_MAIN(TestOutputQueue)
#include "tst_outputqueue.moc"
