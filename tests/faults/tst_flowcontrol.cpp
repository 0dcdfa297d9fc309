// Flow control against the built hub, over loopback. One sender floods as
// fast as the hub lets it; the hub takes no chunks while a live reader is
// far behind, so the sender's writes wait in TCP and the room moves at the
// pace of its slowest live reader, which loses nothing. A client that stops
// reading is reset after kStallTime and holds the room up for its live
// window at most; one that crawls is reset once the room has waited for it
// for kLagLimit, however many crawl, and so is one whose reading TCP shows
// only in steps; a quiet room stays quick throughout.

#include "FlowControl.h"
#include "HubChecks.h"
#include "MetricsScrape.h"
#include "Payloads.h"
#include "TServerClientWinSocket.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>

namespace {

using std::chrono::milliseconds;

constexpr qint64 kFloodBytes = 64 << 20;
// Handed to the sender's outbox whenever it has gone out.
constexpr qsizetype kSendPiece = 1 << 20;
constexpr int kFloodTimeoutMs = 45000;
constexpr int kTinyReceiveBuffer = 4096;

constexpr qsizetype kThrottledPiece = 64 << 10;
// Takes bytes every 100 ms, so it stays live, and holds the room waiting.
constexpr qint64 kCrawlerRate = 40 << 10;
constexpr qsizetype kCrawlerPiece = 4 << 10;

// What the hub holds beyond its queues and the chunk it reads: the
// allocator's slack; AddressSanitizer adds redzones and its own size classes.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMemoryMargin = 16 << 20;
#else
constexpr qint64 kMemoryMargin = 4 << 20;
#endif

// A reader taking 50 KB/s, 4 KiB at a time, with the kernel's own receive
// buffer, beside a sender at 1 MB/s in 8 KiB chunks; bounded well inside a
// minute, the lag limit and the time to the high mark being about 15 s.
constexpr qint64 kSteppedRate = 50000;
constexpr qsizetype kSteppedPiece = 4 << 10;
constexpr qint64 kSteadySendRate = 1000000;
constexpr qsizetype kSteadyChunk = 8 << 10;
constexpr int kSteppedCaseMs = 40000;
constexpr int kScrapeEveryMs = 50;
// How far past the high mark the queues may go: what the hub read before
// the hold showed, at most one chunk.
constexpr qint64 kHighMarkSlack = TServerClientWinSocket::kMaxChunkBytes;

// The quiet room: far below the marks, and below the cap for as long as
// the chat lasts.
constexpr qint64 kChatRate = 2 << 20;
constexpr qsizetype kChatChunk = 4 << 10;
constexpr int kChatMs = 10000;
constexpr int kProbeEveryMs = 20;
// Waiting for a stalled client even once would take its live window.
constexpr double kMaxEchoSeconds = 0.5;

qint64 ms(milliseconds duration)
{
    return qint64(duration.count());
}

// One sender floods `bytes`; every client in `readers` (the sender among
// them) must receive all of it, in order, and none may be cut meanwhile.
class Flood {
public:
    Flood(PeerSet &peers, int sender, std::vector<int> readers, qint64 bytes = kFloodBytes)
        : peers_(peers), sender_(sender), readers_(std::move(readers)), bytes_(bytes),
          block_(payload((4 << 20) + 4099, 7))
    {
    }

    // Feeds and pumps until every reader has everything, a reader ends, or
    // the time is up; eachRound runs after every pump. Returns done().
    bool run(const std::function<void()> &eachRound = {}, int timeoutMs = kFloodTimeoutMs)
    {
        timer_.start();
        const QDeadlineTimer deadline(timeoutMs);
        while (!done() && !readerEnded() && !deadline.hasExpired()) {
            feed();
            peers_.pump(5);
            if (eachRound)
                eachRound();
        }
        elapsedMs_ = timer_.elapsed();
        return done();
    }

    bool done() const
    {
        return std::all_of(readers_.begin(), readers_.end(),
                           [&](int peer) { return peers_[peer].received == bytes_; });
    }
    bool readerEnded() const
    {
        return std::any_of(readers_.begin(), readers_.end(), [&](int peer) { return peers_[peer].ended; });
    }
    // Every reader's stream is what was sent.
    bool everyoneHasIt() const
    {
        const QByteArray sent = sent_.result();
        return done() && std::all_of(readers_.begin(), readers_.end(),
                                     [&](int peer) { return peers_[peer].digest.result() == sent; });
    }
    // Why run() failed.
    QString shortfall() const
    {
        QString text = QStringLiteral("after %1 ms, %2 of %3 bytes offered;").arg(elapsedMs_).arg(offered_).arg(bytes_);
        for (const int peer : readers_) {
            text += QStringLiteral(" client %1 received %2%3").arg(peer).arg(peers_[peer].received)
                        .arg(peers_[peer].ended ? QStringLiteral(" and was cut (errno %1)").arg(peers_[peer].error)
                                                : QString());
        }
        return text;
    }
    qint64 elapsedMs() const { return elapsedMs_; }
    qint64 sinceStartMs() const { return timer_.elapsed(); }
    QByteArray sentHash() const { return sent_.result().toHex().left(12); }

private:
    void feed()
    {
        if (offered_ == bytes_ || !peers_.outboxEmpty(sender_))
            return;
        const qsizetype size = qsizetype(std::min<qint64>({kSendPiece, bytes_ - offered_, block_.size() - position_}));
        const QByteArray piece = block_.mid(position_, size);
        position_ = (position_ + size) % block_.size();
        offered_ += size;
        sent_.addData(piece);
        peers_.send(sender_, piece);
    }

    PeerSet &peers_;
    int sender_;
    std::vector<int> readers_;
    qint64 bytes_;
    QByteArray block_;
    qsizetype position_ = 0;
    qint64 offered_ = 0;
    QCryptographicHash sent_{QCryptographicHash::Sha1};
    QElapsedTimer timer_;
    qint64 elapsedMs_ = -1;
};

// A hub with one sender and two readers at full speed, the clients every
// case has; each case adds its own.
struct Room {
    HubProcess hub{kHubArguments, memoryMeasuringEnvironment()};
    ProcessProbe probe{hub.pid()};
    int baseDescriptors = probe.descriptors();
    PeerSet peers{hub.port()};
    int sender = peers.connect();
    std::vector<int> fullSpeed{sender, peers.connect(), peers.connect()};

    bool connected(int others)
    {
        return hub.port() != 0 && std::all_of(fullSpeed.begin(), fullSpeed.end(), [](int peer) { return peer >= 0; })
            && waitForDescriptors(peers, probe, baseDescriptors + int(fullSpeed.size()) + others);
    }
    int clients() const { return probe.descriptors() - baseDescriptors; }
};

// When the hub released one of its clients, in ms since the load began,
// and how much a full-speed reader had received by then.
struct CutWatch {
    Room &room;
    int clientsBefore;
    qint64 cutMs = -1;
    qint64 relayedAtCut = -1;

    void sample(qint64 sinceStartMs)
    {
        if (cutMs < 0 && room.clients() < clientsBefore) {
            cutMs = sinceStartMs;
            relayedAtCut = room.peers[room.fullSpeed.back()].received;
        }
    }
};

// The flood from the sender to the full-speed readers beside one client
// that cannot keep up, which the hub must cut during it. The hub's memory
// is taken before the flood, so that peakGrowth() is what the flood cost.
struct FloodPastSlowClient {
    Room &room;
    qint64 baseMemory = room.probe.residentBytes();
    Flood flood{room.peers, room.sender, room.fullSpeed};
    CutWatch cut{room, room.clients()};

    // Empty when every reader got the whole flood and the slow client was
    // cut meanwhile; otherwise what went wrong.
    QString run()
    {
        if (!flood.run([&] { cut.sample(flood.sinceStartMs()); }))
            return flood.shortfall();
        if (!flood.everyoneHasIt())
            return QStringLiteral("a reader's stream differs from what was sent");
        if (cut.cutMs < 0)
            return QStringLiteral("the slow client was not cut during the flood");
        return {};
    }
    qint64 peakGrowth() const { return room.probe.peakResidentBytes() - baseMemory; }
};

// A client the hub cut: once it reads, it learns of the reset.
bool learnsOfReset(PeerSet &peers, int peer)
{
    peers.resume(peer);
    return peers.pumpUntil([&] { return peers[peer].ended; }) && peers[peer].error == ECONNRESET;
}

} // namespace

class TestFlowControl : public QObject {
    Q_OBJECT
private slots:
    void throttledReaderSetsThePaceAndLosesNothing_data();
    void throttledReaderSetsThePaceAndLosesNothing();
    void clientThatNeverReadsHoldsTheFloodBrieflyAndIsCut();
    void crawlerIsCutAndTheOthersGetEverything_data();
    void crawlerIsCutAndTheOthersGetEverything();
    void readerSeenInStepsIsWaitedForThenCutForLag();
    void quietRoomStaysQuickWhileAStalledClientIsCut();
};

void TestFlowControl::throttledReaderSetsThePaceAndLosesNothing_data()
{
    QTest::addColumn<qint64>("readRate");
    QTest::addColumn<qint64>("floodBytes");
    // Each flood is well past what the others may lead the reader by, so the
    // room must wait for it, and takes the reader no longer than about 7 s
    // to drain from the high mark: its lag stays well inside kLagLimit.
    QTest::newRow("reader at 5 MiB/s, 36 MiB flood") << qint64(5 << 20) << qint64(36 << 20);
    QTest::newRow("reader at 1 MiB/s, 8 MiB flood") << qint64(1 << 20) << qint64(8 << 20);
}

// The room waits for the throttled reader: a full-speed reader is never
// further ahead of it than its queue at the hub (the high mark plus one
// chunk read before the hub holds; a chunk is allowed the mark's size
// again), the kernel's send buffer at the hub (grown by the kernel, up to
// tcp_wmem's largest) and its own receive buffer. Were it not waited for,
// the others would run ahead by the flood, and its queue would go to the cap.
//
// Memory: the throttled reader's queue is what builds up, the full-speed
// readers' queues sharing its chunks; with the chunk being read, about three
// high marks at most.
void TestFlowControl::throttledReaderSetsThePaceAndLosesNothing()
{
    QFETCH(qint64, readRate);
    QFETCH(qint64, floodBytes);

    Room room;
    const int throttled = room.peers.connect({.readRate = readRate, .readPiece = kThrottledPiece});
    QVERIFY(throttled >= 0);
    QVERIFY(room.connected(1));
    const qint64 baseMemory = room.probe.residentBytes();

    std::vector<int> readers = room.fullSpeed;
    readers.push_back(throttled);
    Flood flood(room.peers, room.sender, readers, floodBytes);
    const int timeoutMs = int(2000 * floodBytes / readRate) + 10000;
    const int ahead = room.fullSpeed.back();
    qint64 lead = 0;
    QVERIFY2(flood.run([&] { lead = std::max(lead, room.peers[ahead].received - room.peers[throttled].received); },
                       timeoutMs),
             qPrintable(flood.shortfall()));
    QVERIFY(flood.everyoneHasIt());
    QCOMPARE(room.clients(), int(readers.size())); // nobody was cut

    int receiveBuffer = 0;
    socklen_t length = sizeof receiveBuffer;
    getsockopt(room.peers[throttled].fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length);
    const qint64 leadBound = 2 * qint64(FlowControl::kHighMark) + largestSendBuffer() + receiveBuffer;
    const qint64 growth = room.probe.peakResidentBytes() - baseMemory;
    const double achieved = double(floodBytes) / (1 << 20) / (double(flood.elapsedMs()) / 1000);
    qInfo("flood of %s (sha1 %s) reached the sender, 2 full-speed readers and 1 reader paced to %s/s, "
          "all streams equal, in %lld ms (%.2f MiB/s); the others led it by %s at most (bound %s); "
          "hub peak memory growth %s (high mark %s, cap %s)",
          megabytes(floodBytes).constData(), flood.sentHash().constData(), megabytes(readRate).constData(),
          qlonglong(flood.elapsedMs()), achieved, megabytes(lead).constData(), megabytes(leadBound).constData(),
          megabytes(growth).constData(), megabytes(FlowControl::kHighMark).constData(),
          megabytes(TServerClientWinSocket::kMaxQueuedBytes).constData());
    QVERIFY2(lead <= leadBound, megabytes(lead).constData());
    QVERIFY2(growth <= qint64(3 * FlowControl::kHighMark) + kMemoryMargin, megabytes(growth).constData());

    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// The same flood twice, on a fresh hub each time: alone, then with a client
// that never reads. That client's queue begins to fill at once, and the hub
// counts it live for kLiveWindow from then, so the flood may wait for it
// that long; after that it is cut, at the cap or after kStallTime, whichever
// comes first, and the flood goes on at full speed.
void TestFlowControl::clientThatNeverReadsHoldsTheFloodBrieflyAndIsCut()
{
    qint64 aloneMs = -1;
    {
        Room room;
        QVERIFY(room.connected(0));
        Flood flood(room.peers, room.sender, room.fullSpeed);
        QVERIFY2(flood.run(), qPrintable(flood.shortfall()));
        QVERIFY(flood.everyoneHasIt());
        aloneMs = flood.elapsedMs();
        const QByteArray problems = shutdownProblems(room.hub);
        QVERIFY2(problems.isEmpty(), problems.constData());
    }

    Room room;
    const int stalled = room.peers.connect({.receiveBuffer = kTinyReceiveBuffer, .stalled = true});
    QVERIFY(stalled >= 0);
    QVERIFY(room.connected(1));
    FloodPastSlowClient load{room};
    const QString failure = load.run();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(room.clients(), int(room.fullSpeed.size()));
    QVERIFY(learnsOfReset(room.peers, stalled));

    const qint64 heldUpMs = load.flood.elapsedMs() - aloneMs;
    const qint64 growth = load.peakGrowth();
    qInfo("flood of %s to the sender and 2 readers: %lld ms alone, %lld ms beside a client that never reads "
          "(held up %lld ms; live window %lld ms); that client was cut after %lld ms, when the others had %s, "
          "and read ECONNRESET; all streams equal (sha1 %s); hub peak memory growth %s",
          megabytes(kFloodBytes).constData(), qlonglong(aloneMs), qlonglong(load.flood.elapsedMs()),
          qlonglong(heldUpMs), qlonglong(ms(FlowControl::kLiveWindow)), qlonglong(load.cut.cutMs),
          megabytes(load.cut.relayedAtCut).constData(), load.flood.sentHash().constData(),
          megabytes(growth).constData());
    QVERIFY2(heldUpMs < 3 * ms(FlowControl::kStallTime), QByteArray::number(heldUpMs).constData());
    QVERIFY2(load.cut.cutMs <= ms(FlowControl::kStallTime) + 3000,
             QByteArray::number(load.cut.cutMs).constData());

    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// The crawler takes bytes ten times a second, so it is live and the room
// waits for it while it is past the high mark; once the room has waited for
// it for kLagLimit, it is cut and the room runs free. Cut earlier, it was
// not waited for (and its queue ran to the cap).
void TestFlowControl::crawlerIsCutAndTheOthersGetEverything_data()
{
    QTest::addColumn<qint64>("readRate");
    QTest::addColumn<int>("crawlers");
    QTest::newRow("40 KiB/s") << kCrawlerRate << 1;
    // Fast enough for the old rule of a catch-up rate, which never cut it
    // while it held the room for as long as the flood lasted.
    QTest::newRow("400,000 B/s") << qint64(400000) << 1;
    // More of them than clients ready for more: without the drain-time
    // rule they were the room's pace, and the flood went at 40 KiB/s.
    QTest::newRow("ten at 40 KiB/s, more than the rest of the room") << kCrawlerRate << 10;
}

void TestFlowControl::crawlerIsCutAndTheOthersGetEverything()
{
    QFETCH(qint64, readRate);
    QFETCH(int, crawlers);
    Room room;
    std::vector<int> crawling;
    for (int i = 0; i < crawlers; ++i) {
        crawling.push_back(room.peers.connect({.receiveBuffer = kTinyReceiveBuffer, .readRate = readRate,
                                               .readPiece = kCrawlerPiece}));
        QVERIFY(crawling.back() >= 0);
    }
    QVERIFY(room.connected(crawlers));
    FloodPastSlowClient load{room};
    const QString failure = load.run();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    for (const int crawler : crawling) {
        QVERIFY(room.peers.pumpUntil([&] { return room.peers[crawler].ended; }));
        QCOMPARE(room.peers[crawler].error, ECONNRESET);
    }
    QCOMPARE(room.clients(), int(room.fullSpeed.size()));

    const qint64 growth = load.peakGrowth();
    qInfo("flood of %s in %lld ms; %d crawlers reading %lld KiB/s each, the first cut after %lld ms (lag limit "
          "%lld ms), when the others had %s, having taken %lld bytes, and read ECONNRESET; "
          "sender and 2 readers got every byte (sha1 %s); hub peak memory growth %s",
          megabytes(kFloodBytes).constData(), qlonglong(load.flood.elapsedMs()), crawlers,
          qlonglong(readRate >> 10), qlonglong(load.cut.cutMs), qlonglong(ms(FlowControl::kLagLimit)),
          megabytes(load.cut.relayedAtCut).constData(), qlonglong(room.peers[crawling.front()].received),
          load.flood.sentHash().constData(), megabytes(growth).constData());
    QVERIFY2(load.cut.cutMs >= ms(FlowControl::kLagLimit), QByteArray::number(load.cut.cutMs).constData());
    QVERIFY2(load.cut.cutMs <= ms(FlowControl::kLagLimit) + ms(FlowControl::kStallTime),
             QByteArray::number(load.cut.cutMs).constData());
    // Counted once each, for what they were cut for.
    QCOMPARE(room.hub.askStatus(), QByteArray("trelvana: 3 clients connected (cut: lag ") + QByteArray::number(crawlers) + ")");

    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// TCP tells the hub of this reader's reading only when its receive window
// opens again, which over loopback (64 KiB segments) it does once in about
// its receive buffer: every 2 s or so. The room must wait for it from the
// high mark on, between its steps too, with the sender's bytes waiting in
// TCP, until it has waited kLagLimit; then it is cut for lag, long before
// its queue could reach the cap. Sampled from the hub's metrics every
// kScrapeEveryMs: what the queues hold, and whether the sender is held.
void TestFlowControl::readerSeenInStepsIsWaitedForThenCutForLag()
{
    HubProcess hub(kHubArguments + QStringList{"--metrics", "127.0.0.1:0"});
    const quint16 metrics = hub.announcedPort(QStringLiteral("metrics on http://"));
    QVERIFY(hub.port() != 0 && metrics != 0);
    PeerSet peers(hub.port());
    const int sender = peers.connect();
    const int reader = peers.connect({.readRate = kSteppedRate, .readPiece = kSteppedPiece});
    QVERIFY(sender >= 0 && reader >= 0);
    QVERIFY(peers.pumpUntil([&] { return metricValue(scrapeMetrics(metrics), "trelvana_clients") == 2; }));

    const QByteArray block = payload(kSteadyChunk * 61, 5);
    QCryptographicHash offeredDigest(QCryptographicHash::Sha1);
    qint64 offered = 0;
    qsizetype position = 0;
    qint64 peakQueued = 0;
    qint64 firstHeldMs = -1;
    // Held no more while the reader was still in: held again later, or the
    // reader still in kLetGoProofMs after. The cut lets the sender go a
    // moment before the reader leaves the list, which is no break.
    qint64 letGoMs = -1;
    qint64 unheldSinceMs = -1;
    constexpr qint64 kLetGoProofMs = 500;
    qint64 cutMs = -1;
    qint64 nextScrapeMs = 0;
    QElapsedTimer clock;
    clock.start();
    while (cutMs < 0 && clock.elapsed() < kSteppedCaseMs) {
        while (offered < clock.elapsed() * kSteadySendRate / 1000 && peers.outboxEmpty(sender)) {
            const QByteArray piece = block.mid(position, kSteadyChunk);
            position = (position + kSteadyChunk) % block.size();
            offered += piece.size();
            offeredDigest.addData(piece);
            peers.send(sender, piece);
        }
        peers.pump(1);
        if (clock.elapsed() < nextScrapeMs)
            continue;
        const QByteArray text = scrapeMetrics(metrics);
        const qint64 now = clock.elapsed();
        nextScrapeMs = now + kScrapeEveryMs;
        if (metricValue(text, "trelvana_clients") < 2) {
            cutMs = now;
            break;
        }
        peakQueued = std::max(peakQueued, qint64(metricValue(text, "trelvana_queued_bytes")));
        const bool held = metricValue(text, "trelvana_clients_held") > 0;
        if (held && firstHeldMs < 0)
            firstHeldMs = now;
        if (!held && firstHeldMs >= 0 && unheldSinceMs < 0)
            unheldSinceMs = now;
        if (unheldSinceMs >= 0 && letGoMs < 0 && (held || now - unheldSinceMs >= kLetGoProofMs))
            letGoMs = unheldSinceMs;
        if (held)
            unheldSinceMs = -1;
    }
    const qint64 heldForMs = cutMs - firstHeldMs;
    const QByteArray figures = QStringLiteral("queues peaked at %1 bytes (high mark %2, slack %3); the sender held from "
                                              "%4 ms, let go at %5 ms; the reader cut at %6 ms, %7 ms after the "
                                              "hold began, having taken %8 bytes")
                                   .arg(peakQueued)
                                   .arg(QString::fromLatin1(megabytes(FlowControl::kHighMark)),
                                        QString::fromLatin1(megabytes(kHighMarkSlack)))
                                   .arg(firstHeldMs)
                                   .arg(letGoMs)
                                   .arg(cutMs)
                                   .arg(heldForMs)
                                   .arg(peers[reader].received)
                                   .toUtf8();
    qInfo("a sender at %lld B/s in %lld-byte chunks beside a reader at %lld B/s: %s", qlonglong(kSteadySendRate),
          qlonglong(kSteadyChunk), qlonglong(kSteppedRate), figures.constData());
    QVERIFY2(cutMs >= 0, figures.constData());
    QVERIFY2(firstHeldMs >= 0, figures.constData());
    QVERIFY2(letGoMs < 0, figures.constData());
    QVERIFY2(peakQueued <= qint64(FlowControl::kHighMark) + kHighMarkSlack, figures.constData());
    QVERIFY2(heldForMs >= ms(FlowControl::kLagLimit) - 500, figures.constData());
    QVERIFY2(heldForMs <= ms(FlowControl::kLagLimit) + ms(FlowControl::kStallTime), figures.constData());
    QCOMPARE_STATUS(hub, "trelvana: 1 clients connected (cut: lag 1)");
    QVERIFY(peers.pumpUntil([&] { return peers[reader].ended; }));
    QCOMPARE(peers[reader].error, ECONNRESET);

    // The sender waited in TCP meanwhile, and loses nothing.
    QVERIFY(peers.pumpUntil([&] { return peers[sender].received == offered; }));
    QCOMPARE(peers[sender].digest.result(), offeredDigest.result());

    const QByteArray problems = shutdownProblems(hub, 2);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// A steady chat far below any mark, beside a client that never reads. That
// client's queue grows by the chat's rate and never reaches the high mark
// within its live window, so nobody waits for it: a live client's marker
// comes back at once throughout, and the stalled client is cut by the stall
// rule, kStallTime after its queue began to fill. Its queue begins once the
// kernel's send buffer for it is full, which the chat fills at its rate.
void TestFlowControl::quietRoomStaysQuickWhileAStalledClientIsCut()
{
    Room room;
    const int chatter = room.sender;
    const int prober = room.fullSpeed[1];
    const int stalled = room.peers.connect({.receiveBuffer = kTinyReceiveBuffer, .stalled = true});
    QVERIFY(stalled >= 0);
    QVERIFY(room.connected(1));

    // Chat bytes hold neither the markers' '#' and ';' nor '%'.
    QByteArray chat = payload(kChatChunk * 61, 3);
    chat.replace('#', 'a').replace(';', 'b');

    QElapsedTimer clock;
    std::vector<qint64> markerSentNs;
    std::vector<double> echoSeconds;
    QByteArray markerDigits;
    bool inMarker = false;
    room.peers[prober].onData = [&](QByteArrayView data) {
        for (const char byte : data) {
            if (!inMarker) {
                inMarker = byte == '#';
                continue;
            }
            if (byte != ';') {
                markerDigits.append(byte);
                continue;
            }
            const std::size_t seq = markerDigits.toULongLong();
            if (seq == echoSeconds.size() && seq < markerSentNs.size())
                echoSeconds.push_back(double(clock.nsecsElapsed() - markerSentNs[seq]) / 1e9);
            markerDigits.clear();
            inMarker = false;
        }
    };

    CutWatch cut{room, room.clients()};
    qint64 chatSent = 0;
    qint64 markerBytes = 0;
    qsizetype position = 0;
    clock.start();
    while (clock.elapsed() < kChatMs) {
        const qint64 due = clock.elapsed() * kChatRate / 1000;
        while (chatSent < due && room.peers.outboxEmpty(chatter)) {
            const QByteArray piece = chat.mid(position, kChatChunk);
            position = (position + kChatChunk) % chat.size();
            chatSent += piece.size();
            room.peers.send(chatter, piece);
        }
        const bool echoed = echoSeconds.size() == markerSentNs.size();
        const bool probeDue = markerSentNs.empty()
            || clock.nsecsElapsed() - markerSentNs.back() >= qint64(kProbeEveryMs) * 1000000;
        if (echoed && probeDue) {
            const QByteArray marker = '#' + QByteArray::number(qulonglong(markerSentNs.size())) + ';';
            markerSentNs.push_back(clock.nsecsElapsed());
            markerBytes += marker.size();
            room.peers.send(prober, marker);
        }
        room.peers.pump(1);
        cut.sample(clock.elapsed());
        for (const int peer : room.fullSpeed)
            QVERIFY2(!room.peers[peer].ended, "a client that reads was cut");
    }
    // A marker still on its way counts for as long as it has taken so far.
    if (echoSeconds.size() < markerSentNs.size())
        echoSeconds.push_back(double(clock.nsecsElapsed() - markerSentNs.back()) / 1e9);

    const qint64 total = chatSent + markerBytes;
    QVERIFY(room.peers.pumpUntil([&] {
        return std::all_of(room.fullSpeed.begin(), room.fullSpeed.end(),
                           [&](int peer) { return room.peers[peer].received == total; });
    }));
    for (const int peer : room.fullSpeed)
        QCOMPARE(room.peers[peer].digest.result(), room.peers[chatter].digest.result());
    QVERIFY2(cut.cutMs >= 0, "the client that never reads was not cut");
    QVERIFY(learnsOfReset(room.peers, stalled));

    std::vector<double> sorted = echoSeconds;
    std::sort(sorted.begin(), sorted.end());
    auto quantile = [&](double q) { return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]; };
    qInfo("chat of %s in %d-byte chunks at %s/s for %d ms beside a client that never reads: "
          "%zu markers echoed, p50 %.1f ms, p99 %.1f ms, max %.1f ms; the stalled client was cut after %lld ms "
          "(stall time %lld ms) and read ECONNRESET; all 3 readers' streams equal",
          megabytes(chatSent).constData(), int(kChatChunk), megabytes(kChatRate).constData(), kChatMs,
          sorted.size(), quantile(0.5) * 1000, quantile(0.99) * 1000, sorted.back() * 1000,
          qlonglong(cut.cutMs), qlonglong(ms(FlowControl::kStallTime)));
    QVERIFY(sorted.size() > std::size_t(kChatMs / kProbeEveryMs / 4));
    QVERIFY2(sorted.back() < kMaxEchoSeconds, QByteArray::number(sorted.back()).constData());
    QVERIFY2(cut.cutMs >= ms(FlowControl::kStallTime), QByteArray::number(cut.cutMs).constData());
    const qint64 latestCutMs = ms(FlowControl::kStallTime) + largestSendBuffer() * 1000 / kChatRate + 1000;
    QVERIFY2(cut.cutMs <= latestCutMs, QByteArray::number(cut.cutMs).constData());
    QCOMPARE(room.hub.askStatus(), QByteArray("trelvana: 3 clients connected (cut: stall 1)"));

    const QByteArray problems = shutdownProblems(room.hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestFlowControl)
#include "tst_flowcontrol.moc"
