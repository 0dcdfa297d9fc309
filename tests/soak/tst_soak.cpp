// A soak: churn against one built hub for a while (clients connect, chat,
// ask for the history, reset, close and come back), then the hub's memory
// and descriptors must be no higher than they were once the churn had
// warmed up, and two clients connected throughout must have received the
// same stream. TRELVANA_SOAK_SECONDS sets the length (60 by default;
// `make soak` runs 600).

#include "HubChecks.h"
#include "Relay.h"

#include <QElapsedTimer>
#include <QTest>

#include <optional>
#include <random>

namespace {

constexpr int kChurners = 40;
constexpr int kActionsPerStep = 4;
// New connections per step: a steady churn rather than bursts, which the
// many-clients case covers.
constexpr int kConnectsPerStep = 2;
constexpr int kStepMs = 2;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator reuses and gives back freed memory far less
// readily than glibc's, so a later, higher peak of connections at once raises
// the hub's memory with nothing leaked (LeakSanitizer checks that at exit):
// 3.1 to 4.5 MiB seen in a minute where the plain build stays within 0.1 MiB.
constexpr qint64 kMemoryMargin = 8 << 20;
#else
constexpr qint64 kMemoryMargin = 4 << 20;
#endif
constexpr int kDescriptorMargin = 2;

int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TRELVANA_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 60;
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT
private slots:
    void churnLeavesNothingBehind();
};

void TestSoak::churnLeavesNothingBehind()
{
    const int seconds = soakSeconds();
    // "Minute one" of a long soak; a short one is measured once warmed up.
    const qint64 markMs = qint64(std::min(60, seconds / 6)) * 1000;

    HubProcess hub(kHubArguments, memoryMeasuringEnvironment());
    QVERIFY(hub.port() != 0);
    const ProcessProbe probe(hub.pid());
    PeerSet peers(hub.port());
    const std::vector<int> watchers = connectAccepted(peers, probe, 2);
    QCOMPARE(watchers.size(), std::size_t(2));
    const int quiet = probe.descriptors(); // the hub with only the watchers
    std::vector<QByteArray> tails(watchers.size());
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        peers[watchers[i]].onData = [&tails, i](QByteArrayView data) {
            tails[i] = (tails[i] + data.toByteArray()).right(64);
        };
    }

    std::vector<int> churners(kChurners, -1); // index into peers, -1 when empty
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pickSlot(0, kChurners - 1);
    std::uniform_int_distribution<int> pickAction(0, 99);
    struct Counts {
        int connects = 0, messages = 0, histories = 0, resets = 0, closes = 0;
    } counts;

    // Resets every churner and waits for the hub to release them; then the
    // hub holds only what it holds for the watchers and its log.
    auto quiesce = [&] {
        for (int &slot : churners) {
            if (slot >= 0)
                peers.reset(slot);
            slot = -1;
        }
        if (waitForDescriptors(peers, probe, quiet, 20000))
            return true;
        qWarning("the hub holds %d descriptors, %d expected; it says: %s", probe.descriptors(), quiet,
                 hub.askStatus().constData());
        return false;
    };

    struct Sample {
        int descriptors;
        qint64 memory;
    };
    std::optional<Sample> atMark;
    QElapsedTimer clock;
    clock.start();
    const qint64 durationMs = qint64(seconds) * 1000;
    for (qint64 step = 0; step < durationMs / kStepMs && clock.elapsed() < durationMs; ++step) {
        if (!atMark && clock.elapsed() >= markMs) {
            QVERIFY(quiesce());
            atMark = Sample{probe.descriptors(), probe.residentBytes()};
        }
        for (int i = 0, connects = 0; i < kActionsPerStep; ++i) {
            int &slot = churners[std::size_t(pickSlot(random))];
            const int action = pickAction(random);
            if (slot < 0) {
                if (connects++ == kConnectsPerStep)
                    continue;
                slot = peers.connect({.waitForConnect = false});
                QVERIFY(slot >= 0);
                ++counts.connects;
            } else if (action < 64) {
                peers.send(slot, "chat " + QByteArray::number(step) + " from " + QByteArray::number(slot));
                ++counts.messages;
            } else if (action < 65) {
                peers.send(slot, "%");
                ++counts.histories;
            } else if (action < 80) {
                peers.reset(slot);
                slot = -1;
                ++counts.resets;
            } else {
                peers.close(slot);
                slot = -1;
                ++counts.closes;
            }
        }
        // One step per kStepMs, whatever the machine's speed.
        for (const qint64 next = (step + 1) * kStepMs; clock.elapsed() < next;)
            peers.pump(int(next - clock.elapsed()));
        for (const int watcher : watchers)
            QVERIFY2(!peers[watcher].ended, "a watcher lost its connection");
    }
    QVERIFY(atMark.has_value());
    QVERIFY(quiesce());
    const Sample atEnd{probe.descriptors(), probe.residentBytes()};

    // Both watchers hold the same stream up to a last message of their own.
    const QByteArray last = "end of soak";
    QVERIFY(peers.sendAll(watchers.front(), last));
    QVERIFY(peers.pumpUntil([&] { return tails[0].endsWith(last) && tails[1].endsWith(last); }));
    QCOMPARE(peers[watchers[0]].received, peers[watchers[1]].received);
    QCOMPARE(peers[watchers[0]].digest.result(), peers[watchers[1]].digest.result());

    qInfo("%d s: %d connects, %d messages, %d history requests, %d resets, %d closes; "
          "watchers got %lld bytes each",
          seconds, counts.connects, counts.messages, counts.histories, counts.resets, counts.closes,
          qlonglong(peers[watchers[0]].received));
    qInfo("hub at %lld s: %d descriptors, %s; at the end: %d descriptors, %s", qlonglong(markMs / 1000),
          atMark->descriptors, megabytes(atMark->memory).constData(), atEnd.descriptors,
          megabytes(atEnd.memory).constData());
    QVERIFY(atEnd.descriptors <= atMark->descriptors + kDescriptorMargin);
    QVERIFY2(atEnd.memory <= atMark->memory + kMemoryMargin, megabytes(atEnd.memory - atMark->memory).constData());

    const QByteArray problems = shutdownProblems(hub);
    QVERIFY2(problems.isEmpty(), problems.constData());
}

int main(int argc, char **argv)
{
    // QtTest ends a test function after five minutes unless told otherwise.
    qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((qint64(soakSeconds()) + 120) * 1000));
    QCoreApplication app(argc, argv);
    TestSoak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
