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

QTEST_APPLESS_MAIN(TestPacingRules)
#include "tst_pacingrules.moc"
