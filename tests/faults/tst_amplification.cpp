// One client asks for the history in a tight loop while many read: each
// one-byte request makes the hub send the whole log, up to 12.7 KB, to every
// connection. A normal client beside it, the talker, sends a short line every
// 10 ms and times its echo.
//
// The readers here take 1 MiB/s each through small socket buffers: they,
// not the hub, are what is short, as a room of real clients on real links
// would be. Unpaced, the spammer fills every reader's queue to the flow
// control's high mark, and the hub stops reading everyone, the talker
// included, until the readers are back at the low mark: seconds each time.
// Paced, the spammer is held back while readers are behind, the talker is
// read at once, and every client still gets every byte, in order.
//
// 100 readers show the fault as 1000 do (the readers' pace is what is short
// in either), in a fraction of the time.

#include "FlowControl.h"
#include "HubChecks.h"
#include "Payloads.h"

#include <QElapsedTimer>
#include <QTest>

#include <sys/socket.h>

#include <algorithm>

namespace {

constexpr int kReaders = 100;
// Readers that take 1 MiB/s each, twice what the flow control requires of a
// reader that is behind, through small socket buffers: what they cannot take
// yet waits in the hub's queues, where the flow control and the pacing see
// it, instead of in megabytes of kernel buffers.
constexpr qint64 kReadRate = 1 << 20;
// Unpaced, the hub stops reading everyone each time a reader is past the
// high mark, until it is back at the low mark: the talker waits that long.
constexpr double kHeldMs = double(FlowControl::kHighMark - FlowControl::kLowMark) * 1000 / double(kReadRate);
constexpr PeerOptions kReader{.receiveBuffer = 16 << 10, .readRate = kReadRate, .readPiece = 16 << 10,
                              .maxSegment = 1024};
// A log line of 62 bytes and its CR LF count one line headless: 199 of them
// make a log of about 12.7 KB, the most it holds.
constexpr int kLineBytes = 62;
constexpr int kFillLines = 199;
constexpr int kLineIntervalMs = 10;
constexpr int kQuietMs = 1000;
constexpr int kSpamMs = 4000;
constexpr int kSettleMs = 300;
constexpr int kClosingRounds = 5;

QByteArray taggedLine(char kind, int number)
{
    QByteArray line = kind + QByteArray::number(number).rightJustified(7, '0') + ';';
    return line.leftJustified(kLineBytes, '.');
}

qsizetype count(QByteArrayView haystack, QByteArrayView needle)
{
    qsizetype found = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.size()))
        ++found;
    return found;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// The normal client: a tagged line every kLineIntervalMs, each echo timed
// when it first shows in the stream (a later history reply holds it too, but
// only after the echo).
struct Talker {
    PeerSet &peers;
    int index;
    QElapsedTimer clock;
    std::vector<qint64> sentAt;
    std::vector<double> echoMs;
    QByteArray unmatched;

    Talker(PeerSet &set, int peer) : peers(set), index(peer)
    {
        clock.start();
        peers[index].onData = [this](QByteArrayView data) {
            unmatched.append(data);
            while (echoMs.size() < sentAt.size()) {
                const QByteArray tag = taggedLine('P', int(echoMs.size())).left(9);
                const qsizetype at = unmatched.indexOf(tag);
                if (at < 0)
                    break;
                echoMs.push_back(double(clock.nsecsElapsed() - sentAt[echoMs.size()]) / 1e6);
                unmatched.remove(0, at + tag.size());
            }
            unmatched = unmatched.right(kLineBytes);
        };
    }
    void talkFor(int ms, const std::function<void()> &eachRound)
    {
        const qint64 until = clock.elapsed() + ms;
        qint64 next = clock.elapsed();
        while (clock.elapsed() < until) {
            if (clock.elapsed() >= next) {
                sentAt.push_back(clock.nsecsElapsed());
                peers.send(index, taggedLine('P', int(sentAt.size()) - 1));
                next += kLineIntervalMs;
            }
            eachRound();
            peers.pump(1);
        }
    }
    std::vector<double> echoesOf(std::size_t from, std::size_t to) const
    {
        to = std::min(to, echoMs.size());
        return {echoMs.begin() + qsizetype(std::min(from, to)), echoMs.begin() + qsizetype(to)};
    }
};

} // namespace

class TestAmplification : public QObject {
    Q_OBJECT
private slots:
    void historySpamDoesNotHoldTheRoomUp();
    void historySwarmTakesTurns();
};

void TestAmplification::historySpamDoesNotHoldTheRoomUp()
{
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseline = probe.descriptors();
    PeerSet peers(hub.port());
    const std::vector<int> readers = connectAccepted(peers, probe, kReaders, kReader);
    QCOMPARE(int(readers.size()), kReaders);
    const int talker = peers.connect({.keep = true, .noDelay = true});
    const int spammer = peers.connect({.noDelay = true});
    QVERIFY(talker >= 0 && spammer >= 0);
    QVERIFY(waitForDescriptors(peers, probe, baseline + kReaders + 2));

    for (int i = 0; i < kFillLines; ++i) {
        const QByteArray line = taggedLine('F', i);
        QVERIFY(peers.sendAll(talker, line));
        QVERIFY(peers.pumpUntil([&] { return peers[talker].stream.endsWith(line); }));
    }

    Talker talk(peers, talker);
    talk.talkFor(kQuietMs, [] {});
    const std::size_t quietLines = talk.sentAt.size();

    qint64 replies = 0;
    QByteArray carry;
    peers[spammer].onData = [&](QByteArrayView data) {
        const QByteArray seen = carry + data.toByteArray();
        replies += count(seen, kHistoryMarker);
        carry = seen.right(qsizetype(sizeof kHistoryMarker) - 2);
    };
    auto sentByHub = [&] {
        qint64 bytes = 0;
        for (int peer = 0; peer < peers.size(); ++peer)
            bytes += peers[peer].received;
        return bytes;
    };
    const qint64 sentBefore = sentByHub();
    const double cpuBefore = probe.cpuSeconds();
    talk.talkFor(kSpamMs, [&] {
        if (peers.outboxEmpty(spammer))
            peers.send(spammer, QByteArray(1, kHistoryRequest));
    });
    const double cpu = probe.cpuSeconds() - cpuBefore;
    const qint64 spamReplies = replies;
    const qint64 spamOutput = sentByHub() - sentBefore;
    const std::size_t loudLines = talk.sentAt.size();

    // Then quiet, and every client must come to the very same bytes. A
    // request still waiting in TCP may be answered after a closing line: the
    // round is repeated until a closing line is the last thing anyone got.
    std::vector<int> everyone = readers;
    everyone.push_back(spammer);
    auto allAt = [&](qint64 bytes, bool exactly) {
        return std::all_of(everyone.begin(), everyone.end(), [&](int peer) {
            return peers[peer].ended || (exactly ? peers[peer].received == bytes : peers[peer].received >= bytes);
        });
    };
    int closings = 0;
    auto comeToRest = [&]() -> qint64 {
        for (int round = 0; round < kClosingRounds; ++round) {
            const QByteArray last = taggedLine('L', closings++);
            const qsizetype from = peers[talker].stream.size();
            if (!peers.sendAll(talker, last)
                || !peers.pumpUntil([&] { return peers[talker].stream.indexOf(last, from) >= 0; }, 30000))
                return -1;
            // The talker keeps its whole stream: its length is what it received.
            const qint64 heard = peers[talker].stream.indexOf(last, from) + last.size();
            if (!peers.pumpUntil([&] { return allAt(heard, false); }, 30000))
                return -1;
            peers.pumpUntil([] { return false; }, kSettleMs);
            if (peers[talker].received == heard && allAt(heard, true))
                return heard;
        }
        return -1;
    };
    QVERIFY(peers.pumpUntil([&] { return peers.outboxEmpty(spammer); }));
    QVERIFY2(comeToRest() >= 0, "the stream never came to rest");
    // Every request the pacing held back has been answered by now; the
    // spammer is read again, and at once, as the only busy client.
    const qsizetype atRest = peers[talker].stream.size();
    QVERIFY(peers.sendAll(spammer, QByteArray(1, kHistoryRequest)));
    QVERIFY2(peers.pumpUntil([&] { return peers[talker].stream.indexOf(kHistoryMarker, atRest) >= 0; }),
             "the spammer was never read again");
    const qint64 total = comeToRest();
    QVERIFY2(total >= 0, "the stream never came to rest");

    const std::vector<double> quiet = talk.echoesOf(0, quietLines);
    const std::vector<double> loud = talk.echoesOf(quietLines, loudLines);
    qInfo("%d readers; echo quiet p50 %.1f / p99 %.1f ms; with a history spammer p50 %.1f / p99 %.1f / max %.1f ms; "
          "the spammer got %.1f replies/s; the hub sent %.1f MB/s on %.0f%% of a core",
          kReaders, percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(loud, 0.5),
          percentile(loud, 0.99), loud.empty() ? -1.0 : *std::max_element(loud.begin(), loud.end()),
          double(spamReplies) * 1000 / kSpamMs, double(spamOutput) / 1e6 / (kSpamMs / 1e3),
          100 * cpu * 1000 / kSpamMs);

    // The talker was never held for the readers to catch up.
    QVERIFY2(percentile(loud, 0.99) < kHeldMs / 2,
             qPrintable(QStringLiteral("echo p99 %1 ms; unpaced the talker waits %2 ms at a time")
                            .arg(percentile(loud, 0.99)).arg(kHeldMs)));
    // Every echo came, in order: each tag first shows after the one before.
    QCOMPARE(talk.echoMs.size(), talk.sentAt.size());
    qsizetype previous = -1;
    for (int i = 0; i < int(talk.sentAt.size()); ++i) {
        const qsizetype at = peers[talker].stream.indexOf(taggedLine('P', i).left(9));
        QVERIFY2(at > previous, qPrintable(QStringLiteral("echo %1 out of order").arg(i)));
        previous = at;
    }
    // Nothing lost: no reader was cut, and each got exactly what the talker did.
    const QByteArray digest = peers[talker].digest.result();
    for (const int peer : everyone) {
        QVERIFY2(!peers[peer].ended, qPrintable(QStringLiteral("client %1 was cut").arg(peer)));
        QCOMPARE(peers[peer].received, total);
        QVERIFY(peers[peer].digest.result() == digest);
    }
    QVERIFY(spamReplies > 0);

    for (int peer = 0; peer < peers.size(); ++peer)
        peers.close(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

// A swarm: many clients, each asking for the history once, all at once,
// and then a line from a client beside them. Every reply costs the hub the
// log to every connection; unpaced, the hub answers every request that was
// waiting before it reads the line, and a room where each of a swarm asks a
// few times a second never gets to the line at all. Paced, replies take
// only their share of the hub's time past the bucket's burst: the requests
// past it wait, the line is read and relayed, and then every request is
// answered, none dropped. The swarm is large enough that the burst cannot
// hold half of it where a reply costs as little as 0.2 ms (100 of 100 fit,
// measured, and the line rightly came after them all).
void TestAmplification::historySwarmTakesTurns()
{
    constexpr int kSwarm = 400;
    constexpr int kSwarmReaders = 50;
    // 254 bytes and CR LF: one row each, 199 of them the largest log the
    // hub keeps, about 50 KB.
    constexpr int kWideLine = 254;
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    const int baseline = probe.descriptors();
    PeerSet peers(hub.port());
    const std::vector<int> readers = connectAccepted(peers, probe, kSwarmReaders);
    const std::vector<int> swarm = connectAccepted(peers, probe, kSwarm, {.noDelay = true});
    QCOMPARE(int(readers.size() + swarm.size()), kSwarmReaders + kSwarm);
    const int talker = peers.connect({.keep = true, .noDelay = true});
    QVERIFY(talker >= 0);
    QVERIFY(waitForDescriptors(peers, probe, baseline + kSwarmReaders + kSwarm + 1));
    for (int i = 0; i < kFillLines; ++i) {
        const QByteArray line = taggedLine('F', i).leftJustified(kWideLine, '.');
        QVERIFY(peers.sendAll(talker, line));
        QVERIFY(peers.pumpUntil([&] { return peers[talker].stream.endsWith(line); }));
    }
    const qsizetype before = peers[talker].stream.size();

    for (const int peer : swarm)
        QCOMPARE(::send(peers[peer].fd, "%", 1, MSG_NOSIGNAL), ssize_t(1));
    const QByteArray line = taggedLine('P', 0);
    QVERIFY(peers.sendAll(talker, line));
    QVERIFY(peers.pumpUntil([&] { return peers[talker].stream.indexOf(line, before) >= 0; }, 30000));
    QVERIFY2(peers.pumpUntil([&] { return count(QByteArrayView(peers[talker].stream).sliced(before),
                                                kHistoryMarker) == kSwarm; }, 60000),
             "a request was never answered");

    const QByteArrayView after = QByteArrayView(peers[talker].stream).sliced(before);
    const qsizetype echo = after.indexOf(line);
    const qsizetype answeredFirst = count(after.first(echo), kHistoryMarker);
    qInfo("%d requests answered before the line, %d after it", int(answeredFirst), int(kSwarm - answeredFirst));
    QVERIFY2(answeredFirst < kSwarm / 2,
             qPrintable(QStringLiteral("the line waited behind %1 of %2 replies").arg(answeredFirst).arg(kSwarm)));
    // Nobody was cut, and everyone came to the same bytes.
    const qint64 total = peers[talker].received;
    QVERIFY(peers.pumpUntil([&] {
        for (int peer = 0; peer < peers.size(); ++peer) {
            if (!peers[peer].ended && peers[peer].received != total)
                return false;
        }
        return true;
    }, 30000));
    const QByteArray digest = peers[talker].digest.result();
    for (int peer = 0; peer < peers.size(); ++peer) {
        QVERIFY2(!peers[peer].ended, qPrintable(QStringLiteral("client %1 was cut").arg(peer)));
        QVERIFY(peers[peer].digest.result() == digest);
    }
    for (int peer = 0; peer < peers.size(); ++peer)
        peers.close(peer);
    QVERIFY(waitForDescriptors(peers, probe, baseline));
    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

QTEST_GUILESS_MAIN(TestAmplification)
#include "tst_amplification.moc"
