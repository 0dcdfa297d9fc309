// What queues cost in memory when the chunks are small. A chunk is whatever
// one read yields, so many senders writing a byte at a time make the hub
// relay one-byte chunks, and every one waits in the queue of a client that
// reads slowly or not at all. With the hub in this process, relaying in a
// loop that gives its flow control no turn, so that only the cap can cut:
// however small the chunks, a stalled client's queue must not hold much more
// memory than its cap, and a client that stays behind for long must not cost
// more and more. Against the built hub: with a hundred clients that never
// read, all queues together stay within the hub's memory budget.

#include "FlowControl.h"
#include "HubChecks.h"
#include "ProcessProbe.h"
#include "Payloads.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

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

// The budget case: senders writing small pieces, a system call each,
// readers that keep up, and clients that never read, each with the smallest
// receive buffer. One-byte chunks, at the rate a hub relays chunks (tens of
// thousands a second), would give a hundred queues far less than the budget
// before kStallTime cuts them; chunks just below kCopyBelow are copied into
// every queue all the same, and fill them a few hundred times as fast.
constexpr int kSenders = 4;
constexpr int kReaders = 2;
constexpr int kStalled = 100;
constexpr qsizetype kLongestWrite = 64;
constexpr qsizetype kInFlight = OutputQueue::kCopyBelow - 32;
// More than any sender gets through; made of one period repeated, so that
// making it costs little in a debug build.
constexpr qsizetype kPlannedBytes = 32 << 20;
constexpr qsizetype kPlannedPeriod = (1 << 20) + 4099;
constexpr int kLoadMs = 15000;
constexpr int kSampleMs = 10;
// The stalled clients' segment size: see PeerOptions::maxSegment.
constexpr int kStalledSegment = 536;
constexpr qint64 kWarmUpBytes = 4 << 20;
// What the hub may hold beyond the budget: the readers' and senders'
// queues, the chunk being read, the allocator's slack. AddressSanitizer
// puts each 16 KiB queue block in a 20 KiB size class (a redzone does not
// fit in 16 KiB) and shadows it with an eighth more: the budget costs it
// about 1.4 times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kBudgetFactor = 1.5;
#else
constexpr double kBudgetFactor = 1.0;
#endif
constexpr qint64 kBudgetMargin = 24 << 20;

// Sender k sends only its share of byte values, so each sender's bytes can
// be picked out of a reader's stream.
QByteArray senderBytes(int sender)
{
    return senderPayload(kPlannedPeriod, sender, kSenders, sender).repeated(kPlannedBytes / kPlannedPeriod);
}

// A sender on a thread of its own: it writes its bytes in small pieces, one
// system call each, and reads what the hub relays back to it, which is
// everything. It keeps at most kInFlight of its own bytes on their way (sent
// and not yet relayed back), so that no read the hub makes of it can yield a
// chunk of kCopyBelow or more. Once told to stop sending it reads on until
// it has received `expect`'s total. Bounded by its timeout.
class SmallWriteSender {
public:
    SmallWriteSender(int sender, int fd, QByteArray bytes, int timeoutMs)
        : sender_(sender), fd_(fd), bytes_(std::move(bytes)), timeoutMs_(timeoutMs), thread_([this] { run(); })
    {
    }
    ~SmallWriteSender()
    {
        stopSending_ = true;
        expected_ = 0;
        join();
    }
    SmallWriteSender(const SmallWriteSender &) = delete;
    SmallWriteSender &operator=(const SmallWriteSender &) = delete;

    void stopSending() { stopSending_ = true; }
    bool sendingStopped() const { return sendingStopped_; }
    qsizetype sent() const { return sent_; }
    void expect(qint64 total) { expected_ = total; }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Read once joined.
    qint64 received() const { return received_; }
    int error() const { return error_; }
    QByteArray digest() const { return digest_.result(); }
    QByteArray bytesSent() const { return bytes_.left(sent_); }

private:
    void run()
    {
        const QDeadlineTimer deadline(timeoutMs_);
        qsizetype done = 0;
        while (!deadline.hasExpired()) {
            const bool sending = !stopSending_ && done < bytes_.size();
            if (!sending)
                sendingStopped_ = true;
            const qint64 target = expected_;
            if (!sending && target >= 0 && received_ >= target)
                return;
            const bool roomInFlight = done - echoed_ < kInFlight;
            pollfd ready{fd_, short(POLLIN | (sending && roomInFlight ? POLLOUT : 0)), 0};
            ::poll(&ready, 1, 10);
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) && !receive())
                return;
            while (sending && (ready.revents & POLLOUT) && done - echoed_ < kInFlight) {
                const auto size = std::size_t(std::min<qsizetype>(
                    {1 + done % kLongestWrite, kInFlight - (done - echoed_), bytes_.size() - done}));
                const ssize_t n = ::send(fd_, bytes_.constData() + done, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        error_ = errno;
                        return;
                    }
                    break;
                }
                done += n;
                sent_ = done;
            }
        }
    }
    // False once the connection has ended.
    bool receive()
    {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                digest_.addData(QByteArrayView(buffer, n));
                received_ += n;
                for (ssize_t i = 0; i < n; ++i)
                    echoed_ += isSendersByte(buffer[i], sender_, kSenders);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                error_ = n == 0 ? ECONNABORTED : errno;
                return false;
            }
            return true;
        }
    }

    const int sender_;
    const int fd_;
    const QByteArray bytes_;
    const int timeoutMs_;
    std::atomic<bool> stopSending_{false};
    std::atomic<bool> sendingStopped_{false};
    std::atomic<qsizetype> sent_{0};
    std::atomic<qint64> expected_{-1};
    std::atomic<qint64> received_{0};
    std::atomic<int> error_{0};
    qsizetype echoed_ = 0; // its own bytes relayed back to it so far
    QCryptographicHash digest_{QCryptographicHash::Sha1};
    std::thread thread_; // last: it starts once the rest is ready
};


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
    void hundredClientsThatNeverReadStayWithinTheBudget();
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

// The readers keep up; every chunk, being small, goes to each stalled queue
// as a copy of its own, so the stalled queues together reach the budget
// within about a second, far sooner than kStallTime, while each is still
// far below the cap. While they are live (their first kLiveWindow) the hub
// may wait on the budget; after that it cuts them, furthest behind first,
// and serves the readers again. The hub's memory stays within the budget,
// and the readers and senders agree on every byte.
void TestQueueMemory::hundredClientsThatNeverReadStayWithinTheBudget()
{
    HubProcess hub(kHubArguments, memoryMeasuringEnvironment());
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseDescriptors = probe.descriptors();
    PeerSet peers(hub.port());
    // The senders' sockets are their threads' own: this loop never reads them.
    const std::vector<int> senders = connectAccepted(peers, probe, kSenders, {.stalled = true, .noDelay = true});
    QCOMPARE(int(senders.size()), kSenders);
    const std::vector<int> readers = connectAccepted(peers, probe, kReaders, {.keep = true});
    QCOMPARE(int(readers.size()), kReaders);
    const int talkers = kSenders + kReaders;
    const qint64 baseMemory = probe.residentBytes();
    auto stalledLeft = [&] { return probe.descriptors() - baseDescriptors - talkers; };

    std::vector<QByteArray> planned;
    for (int k = 0; k < kSenders; ++k)
        planned.push_back(senderBytes(k));
    std::vector<std::unique_ptr<SmallWriteSender>> threads;
    for (int k = 0; k < kSenders; ++k)
        threads.push_back(std::make_unique<SmallWriteSender>(k, peers[senders[std::size_t(k)]].fd,
                                                             planned[std::size_t(k)], kLoadMs + 30000));
    // The clients that never read join a room already at full speed, so that
    // their queues all begin at once and grow at the room's pace from then.
    QVERIFY(peers.pumpUntil([&] { return peers[readers.front()].received >= kWarmUpBytes; }));
    const std::vector<int> stalled = connectAccepted(
        peers, probe, kStalled, {.receiveBuffer = 1, .stalled = true, .maxSegment = kStalledSegment});
    QCOMPARE(int(stalled.size()), kStalled);
    QElapsedTimer clock;
    clock.start();

    // What the stalled clients were offered together: each relayed byte
    // times the clients still connected.
    double offered = 0;
    qint64 sampledAt = 0;
    qint64 receivedAtSample = peers[readers.front()].received;
    qint64 readerHad = receivedAtSample;
    int left = kStalled;
    qint64 firstCutMs = -1;
    qint64 lastCutMs = -1;
    int cutBeforeStallTime = 0;
    auto readerCut = [&] {
        return std::any_of(readers.begin(), readers.end(), [&](int peer) { return peers[peer].ended; });
    };
    // The longest the readers went without a byte: the hub may wait on the
    // budget only while the clients holding it are live.
    qint64 lastAdvanceMs = 0;
    qint64 longestGapMs = 0;
    while (clock.elapsed() < kLoadMs && left > 0 && !readerCut()) {
        peers.pump(1);
        if (peers[readers.front()].received != readerHad) {
            readerHad = peers[readers.front()].received;
            lastAdvanceMs = clock.elapsed();
        }
        longestGapMs = std::max(longestGapMs, clock.elapsed() - lastAdvanceMs);
        if (clock.elapsed() - sampledAt < kSampleMs)
            continue;
        sampledAt = clock.elapsed();
        const qint64 received = peers[readers.front()].received;
        const int now = stalledLeft();
        offered += double(left) * double(received - receivedAtSample);
        receivedAtSample = received;
        if (now < left) {
            if (firstCutMs < 0)
                firstCutMs = sampledAt;
            lastCutMs = sampledAt;
            if (sampledAt < qint64(FlowControl::kStallTime.count()))
                cutBeforeStallTime += left - now;
        }
        left = now;
    }
    const qint64 loadMs = clock.elapsed();
    QVERIFY2(!readerCut(), "a reader was cut");
    QCOMPARE(left, 0);

    // Every byte sent reaches every reader and every sender, each sender's
    // bytes in order.
    for (auto &thread : threads)
        thread->stopSending();
    QVERIFY(peers.pumpUntil([&] {
        return std::all_of(threads.begin(), threads.end(), [](const auto &thread) { return thread->sendingStopped(); });
    }));
    qint64 total = 0;
    for (auto &thread : threads)
        total += thread->sent();
    for (auto &thread : threads)
        thread->expect(total);
    QVERIFY(peers.pumpUntil([&] {
        return std::all_of(readers.begin(), readers.end(), [&](int peer) { return peers[peer].received == total; });
    }, 30000));
    for (auto &thread : threads)
        thread->join();
    const QByteArray &stream = peers[readers.front()].stream;
    for (const int peer : readers)
        QCOMPARE(peers[peer].stream, stream);
    const QByteArray streamHash = QCryptographicHash::hash(stream, QCryptographicHash::Sha1);
    for (int k = 0; k < kSenders; ++k) {
        const SmallWriteSender &thread = *threads[std::size_t(k)];
        QCOMPARE(thread.error(), 0);
        QCOMPARE(thread.received(), total);
        QCOMPARE(thread.digest(), streamHash);
        QCOMPARE(senderShare(stream, k, kSenders), thread.bytesSent());
    }

    const qint64 growth = probe.peakResidentBytes() - baseMemory;
    qInfo("%d senders sent %s in writes of 1 to %lld bytes, at most %lld on their way each; %d clients "
          "that never read, joining the room at full speed, were offered %s together in %lld ms (budget %s); "
          "they were cut from %lld ms to %lld ms, %d of them before the stall time; the readers went %lld ms "
          "at most without a byte; readers and senders agree byte for byte; hub peak memory growth %s",
          kSenders, megabytes(total).constData(), qlonglong(kLongestWrite), qlonglong(kInFlight), kStalled,
          megabytes(qint64(offered)).constData(), qlonglong(loadMs),
          megabytes(FlowControl::kMemoryBudget).constData(), qlonglong(firstCutMs), qlonglong(lastCutMs),
          cutBeforeStallTime, qlonglong(longestGapMs), megabytes(growth).constData());
    QVERIFY2(longestGapMs < qint64(FlowControl::kStallTime.count()) / 2, QByteArray::number(longestGapMs).constData());
    // Before kStallTime only the budget (or the cap, which the memory bound
    // rules out for a hundred clients) can cut a client that never reads.
    QVERIFY2(cutBeforeStallTime > 0, "no client was cut before the stall time: the load never reached the budget");
    QVERIFY2(growth <= qint64(double(FlowControl::kMemoryBudget) * kBudgetFactor) + kBudgetMargin,
             megabytes(growth).constData());
    // Every cut counted once: for the budget, or, past the stall time, for
    // stalling or lagging; those cut before it were the budget's. The cap can
    // come first only once so few are left that their queues may all be full
    // within the budget (with fewer I/O threads sending, the last ones are
    // reached that way).
    const QByteArray status = hub.askStatus();
    qInfo("%s", status.constData());
    const int cappedAtMost = int(FlowControl::kMemoryBudget / TServerClientWinSocket::kMaxQueuedBytes);
    QVERIFY2(tallied(status, "memory") + tallied(status, "stall") + tallied(status, "lag") +
                     tallied(status, "queue-cap") == kStalled,
             status.constData());
    QVERIFY2(tallied(status, "queue-cap") <= cappedAtMost, status.constData());
    QVERIFY2(tallied(status, "memory") + tallied(status, "queue-cap") >= cutBeforeStallTime, status.constData());

    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestQueueMemory)
#include "tst_queuememory.moc"
