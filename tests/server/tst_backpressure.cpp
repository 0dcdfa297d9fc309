// Flow control in this process, over loopback: a reader that is far behind
// but reading makes the hub stop taking chunks from the flood's sender until
// it has caught up, at the cost of one epoll change per client held
// meanwhile, while a client that only chats is still read; a client that
// stopped reading holds nobody up and is reset.

#include "EpollInterest.h"
#include "FlowControl.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QElapsedTimer>
#include <QTest>

#include <sys/epoll.h>

namespace {

constexpr int kTinyBuffer = 4096;

void shrinkSendBuffer(const TServerClientWinSocket &connection)
{
    setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &kTinyBuffer, sizeof kTinyBuffer);
}

// A chunk the high mark cannot hold, so that one relay puts a reader past it.
QByteArray pastTheHighMark()
{
    return QByteArray(qsizetype(FlowControl::kHighMark) + (1 << 20), 'F');
}

// Reads what is waiting on `fd` until it would block; the errno that ended
// the stream, 0 for an orderly end, -1 when it has not ended.
int drainUntilEnd(int fd, qsizetype &received)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received += n;
            continue;
        }
        if (n == 0)
            return 0;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : errno;
    }
}

} // namespace

class TestBackpressure : public QObject {
    Q_OBJECT
private slots:
    void liveReaderFarBehindStopsTheHubUntilItCatchesUp();
    void clientThatStoppedReadingHoldsNobodyAndIsReset();
};

void TestBackpressure::liveReaderFarBehindStopsTheHubUntilItCatchesUp()
{
    RelayHubFixture hub;
    LoopbackClient slow(hub.port(), kTinyBuffer);
    LoopbackClient sender(hub.port());
    LoopbackClient idle(hub.port());
    LoopbackClient talker(hub.port());
    QVERIFY(pumpUntil([&] { return hub.connections() == 4; }));
    TServerWinSocket &list = hub.server.Socket();
    shrinkSendBuffer(list.Connections(0));

    // The flood is the sender's: what it made the hub send is charged to it.
    const QByteArray flood = pastTheHighMark();
    list.chargeOutput(list.Connections(1), relayChunk(flood, hub.log, list));
    QVERIFY(list.Connections(0).queuedBytes() > FlowControl::kHighMark);
    QVERIFY(!list.takingChunks());

    // The sender's next chunk, sent while the hub waits, is not read, so
    // neither logged nor relayed, and only the client that asked lost its
    // read interest.
    QVERIFY(sender.send("meanwhile"));
    QVERIFY(sender.waitForBytes(flood.size(), 20000));
    QVERIFY(idle.waitForBytes(flood.size(), 20000));
    QTest::qWait(200);
    QVERIFY(!hub.log.text().contains("meanwhile"));
    QVERIFY(!list.takingChunks());
    const auto senderInterest = epollInterest(list.Connections(1).fd());
    const auto idleInterest = epollInterest(list.Connections(2).fd());
    QVERIFY(senderInterest && idleInterest);
    QCOMPARE(*senderInterest & EPOLLIN, 0u);
    QCOMPARE(*idleInterest & EPOLLIN, quint32(EPOLLIN));

    // A client whose chunks cost little is read all the same: its line
    // reaches those who keep up at once, and waits behind the flood for the
    // reader that is behind.
    QVERIFY(talker.waitForBytes(flood.size(), 20000));
    QVERIFY(talker.send("a chat line"));
    QVERIFY(idle.waitUntil([&] { return idle.received().endsWith("a chat line"); }, 5000));
    QVERIFY(!list.takingChunks());

    // The reader catches up; the hub goes on, and what waited arrives after
    // the flood, for everyone, the sender included.
    const QByteArray everything = flood + "a chat line" + "meanwhile";
    QVERIFY(slow.waitUntil([&] { return slow.received().endsWith("meanwhile"); }, 30000));
    QVERIFY(slow.received() == everything);
    QVERIFY(sender.waitUntil([&] { return sender.received().endsWith("meanwhile"); }));
    QVERIFY(idle.waitUntil([&] { return idle.received() == everything; }));
    QVERIFY(list.takingChunks());
    QVERIFY(epollInterest(list.Connections(1).fd()).value_or(0) & EPOLLIN);
    QVERIFY(hub.log.text().endsWith("a chat line\r\nmeanwhile\r\n"));
    QCOMPARE(hub.connections(), 4);
}

void TestBackpressure::clientThatStoppedReadingHoldsNobodyAndIsReset()
{
    RelayHubFixture hub;
    LoopbackClient stopped(hub.port(), kTinyBuffer);
    LoopbackClient reader(hub.port());
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));
    TServerWinSocket &list = hub.server.Socket();
    shrinkSendBuffer(list.Connections(0));

    // Its queue begins, then it stays without progress past the live window
    // before a large chunk puts it past the high mark.
    relayChunk(QByteArray(1 << 20, 'a'), hub.log, list);
    QVERIFY(list.Connections(0).queuedBytes() > 0);
    QTest::qWait(int(FlowControl::kLiveWindow.count()) + 200);
    relayChunk(pastTheHighMark(), hub.log, list);
    QVERIFY(list.Connections(0).queuedBytes() > FlowControl::kHighMark);
    QVERIFY(list.takingChunks());

    // Others are served meanwhile.
    QVERIFY(reader.send("go on"));
    QVERIFY(reader.waitUntil([&] { return reader.received().endsWith("go on"); }, 10000));

    // Cut once it has made no progress for the stall time: a reset, which
    // the client sees behind whatever reached it.
    QElapsedTimer sinceStalled;
    sinceStalled.start();
    QVERIFY(pumpUntil([&] { return hub.connections() == 1; }, int(FlowControl::kStallTime.count()) + 5000));
    qInfo("cut %lld ms after its last progress", qlonglong(sinceStalled.elapsed()) + FlowControl::kLiveWindow.count() + 200);
    qsizetype received = 0;
    int ended = -1;
    QVERIFY(pumpUntil([&] { return (ended = drainUntilEnd(stopped.fd(), received)) >= 0; }));
    QCOMPARE(ended, ECONNRESET);
    QVERIFY(received < qsizetype(1 << 20) + pastTheHighMark().size() + 5);
    // Counted as a stall, and as nothing else.
    const ConnectionTally &tally = list.tally();
    QCOMPARE(tally.cut(CutReason::Stalled), std::uint64_t(1));
    for (const CutReason other : {CutReason::Lagging, CutReason::OverMemoryBudget, CutReason::OverQueueCap})
        QCOMPARE(tally.cut(other), std::uint64_t(0));
}

QTEST_GUILESS_MAIN(TestBackpressure)
#include "tst_backpressure.moc"
