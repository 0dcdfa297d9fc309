// The pacing's rule as schedules: clients charged what their chunks made
// the hub send, at the test's times, beside a reader whose queue says
// whether the hub keeps up. After each step, which clients the pacing holds
// and which a check let go.

#include "CostPacing.h"
#include "FakeClient.h"
#include "FlowControl.h"

#include <QTest>

#include <array>
#include <vector>

namespace {

using Clock = CostPacing::Clock;
constexpr std::size_t kKiB = 1 << 10;

enum class Op { Charge, Check, ReaderDrains };

struct Step {
    int atMs;
    Op op;
    int client = 0;
    std::size_t bytes = 0;
    // Charge: the clients held afterwards; Check: those it let go. Client
    // numbers as a string of digits, "" for none.
    const char *clients = "";
};

Step charge(int atMs, int client, std::size_t bytes, const char *held = "")
{
    return {atMs, Op::Charge, client, bytes, held};
}
Step check(int atMs, const char *released = "")
{
    return {atMs, Op::Check, 0, 0, released};
}
// The reader takes its whole queue: the hub keeps up again.
Step readerDrains(int atMs)
{
    return {atMs, Op::ReaderDrains};
}

struct Room {
    bool congested;
    std::vector<Step> steps;
};

} // namespace

Q_DECLARE_METATYPE(Room)

class TestPacingRules : public QObject {
    Q_OBJECT
private slots:
    void schedules_data();
    void schedules();
    void historyTurns_data();
    void historyTurns();
    void replayBatches_data();
    void replayBatches();
};

void TestPacingRules::schedules_data()
{
    QTest::addColumn<Room>("room");

    // Client 1 is heavy (a history reply to the room), client 2 light (a
    // chat line relayed).
    QTest::newRow("a lone busy client is never paced")
        << Room{true, {charge(0, 1, 1000 * kKiB), charge(10, 1, 1000 * kKiB), charge(20, 1, 1000 * kKiB)}};
    QTest::newRow("while the hub keeps up nobody is paced")
        << Room{false, {charge(0, 2, kKiB), charge(0, 1, 1000 * kKiB), charge(10, 1, 1000 * kKiB)}};
    QTest::newRow("over its share while congested: held, the light one not")
        << Room{true, {charge(0, 2, kKiB), charge(0, 1, 1000 * kKiB, "1"), charge(5, 2, kKiB, "1"),
                       check(10)}};
    // Windows of 200 ms: by 400 ms both costs have rolled out, the light
    // client is no longer busy, and the heavy one's share is all there is.
    QTest::newRow("held until the window's cost allows it")
        << Room{true, {charge(0, 2, kKiB), charge(0, 1, 1000 * kKiB, "1"), check(199), check(399), check(400, "1")}};
    QTest::newRow("let go as soon as the hub keeps up")
        << Room{true, {charge(0, 2, kKiB), charge(0, 1, 1000 * kKiB, "1"), check(50), readerDrains(60), check(70, "1")}};
    {
        // Both keep sending, the heavy one far over its share, while the
        // reader reads no more: once the flow control's live window has
        // passed it no longer counts as congestion, and the heavy client is
        // let go.
        Room room{true, {}};
        for (int t = 0; t < 1000; t += 100) {
            room.steps.push_back(charge(t, 2, kKiB, t == 0 ? "" : "1"));
            room.steps.push_back(charge(t, 1, 1000 * kKiB, "1"));
            room.steps.push_back(check(t + 50));
        }
        room.steps.push_back(check(1000, "1"));
        QTest::newRow("a reader that stopped is no congestion") << room;
    }
    QTest::newRow("a share is the output divided by the busy clients")
        << Room{true, {charge(0, 1, 100 * kKiB), charge(0, 2, 100 * kKiB), charge(5, 1, 100 * kKiB, "1"),
                       charge(6, 2, 100 * kKiB, "1")}};
}

void TestPacingRules::schedules()
{
    QFETCH(Room, room);
    const Clock::time_point start{};
    FlowControl flow;
    // Client 0 reads no more after it is behind: past the congested mark,
    // under the low mark, and live from when its queue filled.
    std::array<FakeClient, 3> clients;
    FakeClient &reader = clients[0];
    if (room.congested) {
        reader.queued = reader.own = CostPacing::kCongestedMark + 64 * kKiB;
        QVERIFY(flow.queueGrew(reader, start).empty());
    }
    CostPacing pacing(flow, start);

    auto held = [&] {
        QByteArray names;
        for (std::size_t i = 1; i < clients.size(); ++i) {
            if (pacing.holds(clients[i]))
                names += char('0' + i);
        }
        return names;
    };
    for (const Step &step : room.steps) {
        const Clock::time_point now = start + std::chrono::milliseconds(step.atMs);
        const QByteArray where = QByteArray::number(step.atMs) + " ms: ";
        switch (step.op) {
        case Op::Charge:
            pacing.charge(clients[std::size_t(step.client)], step.bytes, now);
            QVERIFY2(held() == step.clients, (where + "held " + held()).constData());
            break;
        case Op::Check: {
            QByteArray released;
            for (ClientFace *client : pacing.check(now))
                released += char('0' + (static_cast<FakeClient *>(client) - clients.data()));
            std::sort(released.begin(), released.end());
            QVERIFY2(released == step.clients, (where + "released " + released).constData());
            QVERIFY2(held().isEmpty() || pacing.wantsChecks(), where.constData());
            break;
        }
        case Op::ReaderDrains:
            reader.queued = reader.own = 0;
            flow.queueShrank(reader, now);
            break;
        }
    }
}

namespace {

enum class TurnOp { Line, Reply, Asks, Check, Leaves };

// A room's history requests against the bucket: clients' lines make them
// busy, replies take the relay's time, a client whose next chunk asks for
// the history is asked about, and checks let waiting clients go.
struct TurnStep {
    int atMs;
    TurnOp op;
    int client = 0;
    int replyMs = 0;
    // Asks: whether it waits; Check: who was let go, in order.
    const char *expected = "";
};

TurnStep line(int atMs, int client)
{
    return {atMs, TurnOp::Line, client};
}
TurnStep reply(int atMs, int ms)
{
    return {atMs, TurnOp::Reply, 0, ms};
}
TurnStep asks(int atMs, int client, bool waits)
{
    return {atMs, TurnOp::Asks, client, 0, waits ? "waits" : ""};
}
TurnStep turns(int atMs, const char *released = "")
{
    return {atMs, TurnOp::Check, 0, 0, released};
}
TurnStep leaves(int atMs, int client)
{
    return {atMs, TurnOp::Leaves, client};
}

using TurnSchedule = std::vector<TurnStep>;

} // namespace

Q_DECLARE_METATYPE(TurnSchedule)

void TestPacingRules::historyTurns_data()
{
    QTest::addColumn<TurnSchedule>("schedule");

    // The bucket starts full at 20 ms and fills at half the time that
    // passes. Client 1 talks; 2, 3 and 4 ask for the history.
    QTest::newRow("within the bucket nobody waits")
        << TurnSchedule{line(0, 1), reply(0, 19), asks(1, 2, false), asks(1, 3, false)};
    QTest::newRow("past it requests wait, and go in turn as it fills")
        << TurnSchedule{line(0, 1), reply(0, 30), asks(1, 2, true), asks(2, 3, true), asks(3, 4, true),
                        // -10 ms at 0; +5 by 10 ms, +10.5 by 21 ms: one turn
                        turns(10), turns(21, "2"), reply(22, 30),
                        // about -29 at 22 ms, back above zero past 80 ms
                        turns(80), turns(82, "3"), reply(83, 30), turns(144, "4")};
    QTest::newRow("a credit lets as many go as the last reply's time fits")
        << TurnSchedule{line(0, 1), reply(0, 21), reply(1, 1), asks(1, 2, true), asks(1, 3, true),
                        // -1.5 ms at 1 ms, each turn reckoned at 1 ms
                        asks(1, 4, true), turns(4), turns(5, "2"), turns(9, "34")};
    QTest::newRow("a client asking alone never waits")
        << TurnSchedule{reply(0, 100), asks(1, 2, false), asks(2, 2, false)};
    QTest::newRow("one that has waited is let go before a later one, whoever asks again")
        << TurnSchedule{line(0, 1), reply(0, 40), asks(1, 3, true), asks(2, 2, true), asks(3, 3, true),
                        turns(41, "3"), turns(60, "2")};
    QTest::newRow("a client that leaves gives up its turn")
        << TurnSchedule{line(0, 1), reply(0, 40), asks(1, 2, true), asks(2, 3, true), leaves(5, 2),
                        turns(41, "3")};
    // The same connection object, come back: the place it left is not its.
    QTest::newRow("one that leaves and asks again waits behind those who stayed")
        << TurnSchedule{line(0, 1), reply(0, 40), asks(1, 2, true), asks(2, 3, true), leaves(5, 2),
                        line(6, 2), asks(7, 2, true), turns(41, "3"), turns(42, "2")};
    QTest::newRow("a modal box inside a handler costs at most one window")
        << TurnSchedule{line(0, 1), reply(0, 5000), asks(1, 2, true), turns(360), turns(361, "2")};
}

void TestPacingRules::historyTurns()
{
    QFETCH(TurnSchedule, schedule);
    const Clock::time_point start{};
    FlowControl flow;
    CostPacing pacing(flow, start);
    std::array<FakeClient, 5> clients;
    auto name = [&](ClientFace *client) { return char('0' + (static_cast<FakeClient *>(client) - clients.data())); };
    for (const TurnStep &step : schedule) {
        const Clock::time_point now = start + std::chrono::milliseconds(step.atMs);
        const QByteArray where = QByteArray::number(step.atMs) + " ms: ";
        FakeClient &client = clients[std::size_t(step.client)];
        switch (step.op) {
        case TurnOp::Line:
            pacing.charge(client, 100, now);
            break;
        case TurnOp::Reply:
            pacing.chargeHistory(std::chrono::milliseconds(step.replyMs), now);
            break;
        case TurnOp::Asks: {
            const bool waits = pacing.historyWaits(client, now);
            QVERIFY2(waits == (*step.expected != 0), (where + "waits " + QByteArray::number(waits)).constData());
            if (waits) {
                pacing.awaitTurn(client);
                QVERIFY2(pacing.holds(client) && pacing.wantsChecks(), where.constData());
            }
            break;
        }
        case TurnOp::Check: {
            QByteArray released;
            for (ClientFace *let : pacing.check(now)) {
                released += name(let);
                QVERIFY2(!pacing.holds(*let), where.constData());
            }
            QVERIFY2(released == step.expected, (where + "released " + released).constData());
            break;
        }
        case TurnOp::Leaves:
            pacing.forget(client);
            break;
        }
    }
}

namespace {

enum class ReplayOp { Line, Reply, MayGo, Replayed };

// Pages' replays against the same bucket: a talker's line makes the room
// busy, a history reply takes the relay's time, MayGo asks how many of
// `count` waiting replays may go, Replayed charges a batch of `count`.
struct ReplayStep {
    int atMs;
    ReplayOp op;
    int ms = 0;
    std::size_t count = 0;
    std::size_t expected = 0; // MayGo: how many go
};

ReplayStep talks(int atMs)
{
    return {atMs, ReplayOp::Line};
}
ReplayStep historyReply(int atMs, int ms)
{
    return {atMs, ReplayOp::Reply, ms};
}
ReplayStep mayGo(int atMs, std::size_t waiting, std::size_t go)
{
    return {atMs, ReplayOp::MayGo, 0, waiting, go};
}
ReplayStep replayed(int atMs, int ms, std::size_t count)
{
    return {atMs, ReplayOp::Replayed, ms, count};
}

using ReplaySchedule = std::vector<ReplayStep>;

} // namespace

Q_DECLARE_METATYPE(ReplaySchedule)

void TestPacingRules::replayBatches_data()
{
    QTest::addColumn<ReplaySchedule>("schedule");

    // The bucket starts full at 20 ms and fills at half the time that passes.
    QTest::newRow("nobody busy: all go, whatever they cost")
        << ReplaySchedule{mayGo(0, 10000, 10000), replayed(1, 500, 10000), mayGo(2, 10000, 10000)};
    QTest::newRow("beside a talker one goes alone until a replay's cost is known")
        << ReplaySchedule{talks(0), mayGo(0, 50, 1), replayed(1, 2, 1),
                          // the bucket full at 20 ms, less 2: 9 at 2 ms each
                          mayGo(1, 49, 9), replayed(2, 18, 9), mayGo(2, 40, 1)};
    QTest::newRow("a batch is reckoned per replay, at most those waiting")
        << ReplaySchedule{talks(0), replayed(0, 10, 5), mayGo(0, 100, 5), mayGo(0, 3, 3)};
    QTest::newRow("history replies and replays share the bucket")
        << ReplaySchedule{talks(0), historyReply(0, 30), mayGo(1, 5, 0), mayGo(20, 5, 0),
                          // -10 + 10.5 by 21 ms
                          mayGo(21, 5, 1)};
    QTest::newRow("a batch costs at most one window")
        << ReplaySchedule{talks(0), replayed(0, 5000, 1), mayGo(359, 1, 0), talks(360), mayGo(361, 1, 1)};
}

void TestPacingRules::replayBatches()
{
    QFETCH(ReplaySchedule, schedule);
    const Clock::time_point start{};
    FlowControl flow;
    CostPacing pacing(flow, start);
    FakeClient talker;
    for (const ReplayStep &step : schedule) {
        const Clock::time_point now = start + std::chrono::milliseconds(step.atMs);
        switch (step.op) {
        case ReplayOp::Line:
            pacing.charge(talker, 100, now);
            break;
        case ReplayOp::Reply:
            pacing.chargeHistory(std::chrono::milliseconds(step.ms), now);
            break;
        case ReplayOp::MayGo: {
            const std::size_t go = pacing.replaysMayGo(step.count, now);
            QVERIFY2(go == step.expected,
                     (QByteArray::number(step.atMs) + " ms: " + QByteArray::number(qulonglong(go)) + " go").constData());
            break;
        }
        case ReplayOp::Replayed:
            pacing.chargeReplays(std::chrono::milliseconds(step.ms), step.count, now);
            break;
        }
    }
}

QTEST_APPLESS_MAIN(TestPacingRules)
#include "tst_pacingrules.moc"
