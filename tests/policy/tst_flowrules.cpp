// The flow control's rules as schedules: at each time, a client's queue
// grows or drains, or the hub checks; after each step the verdicts it
// returned and whether the hub takes chunks. The time is the test's, so the
// stall, lag and budget rules are checked to the millisecond, not against
// a busy machine's clock.

#include "FakeClient.h"
#include "FlowControl.h"

#include <QTest>

#include <array>
#include <vector>

namespace {

using Clock = FlowControl::Clock;
constexpr std::size_t kKiB = 1 << 10;
constexpr std::size_t kMiB = 1 << 20;
constexpr int kRoom = 10;

enum class Op { Grow, Send, Hold, Check, Open };

struct Step {
    int atMs;
    Op op;
    int client = 0;
    // Grow: the queue's bytes and shared bytes now. Send: the bytes that left.
    // Open: 1 while its opening handshake runs, 0 once it is done.
    // Hold: the input it holds now.
    std::size_t bytes = 0;
    std::size_t shared = 0;
    // The cuts this step returns, as "client:reason" joined by spaces.
    const char *cuts = "";
    bool paused = false;
};

Step grow(int atMs, int client, std::size_t queued, bool paused = false, std::size_t shared = 0,
          const char *cuts = "")
{
    return {atMs, Op::Grow, client, queued, shared, cuts, paused};
}
Step send(int atMs, int client, std::size_t bytes, bool paused = false)
{
    return {atMs, Op::Send, client, bytes, 0, "", paused};
}
Step hold(int atMs, int client, std::size_t held, bool paused = false, const char *cuts = "")
{
    return {atMs, Op::Hold, client, held, 0, cuts, paused};
}
Step check(int atMs, const char *cuts = "", bool paused = false)
{
    return {atMs, Op::Check, 0, 0, 0, cuts, paused};
}
Step opening(int atMs, int client, bool running)
{
    return {atMs, Op::Open, client, running ? 1u : 0u};
}

using Schedule = std::vector<Step>;

// A reader the hub checks every 100 ms that takes `piece` before each check
// from `from` to `to` ms, paused or not as `paused` says; its queue is
// tracked in `queued`.
void reads(Schedule &steps, std::size_t &queued, int client, int from, int to, std::size_t piece, bool paused)
{
    for (int t = from; t <= to; t += 100) {
        queued -= piece;
        steps.push_back(send(t, client, piece, paused));
        steps.push_back(check(t, "", paused));
    }
}

} // namespace

Q_DECLARE_METATYPE(Schedule)

class TestFlowRules : public QObject {
    Q_OBJECT
private slots:
    void schedules_data();
    void schedules();
    void budgetCutsByTheSizesOfOneLook();
    void reservedMemoryCountsAgainstTheBudget();
    void tenThousandCutAndForgottenInLinearLooks();
};

void TestFlowRules::schedules_data()
{
    QTest::addColumn<Schedule>("steps");

    // Stall: no progress for kStallTime (5 s) from when the queue began to
    // fill, or from the last bytes that left it.
    QTest::newRow("stalled from the first byte queued")
        << Schedule{grow(0, 0, 100 * kKiB), check(5000), check(5001, "0:stalled")};
    QTest::newRow("progress restarts the stall clock")
        << Schedule{grow(0, 0, 100 * kKiB), send(4000, 0, kKiB), check(8999), check(9001, "0:stalled")};
    QTest::newRow("more output is no progress")
        << Schedule{grow(0, 0, 100 * kKiB), grow(3000, 0, 200 * kKiB), check(5001, "0:stalled")};
    // What the room relays to a client still in its handshake waits for
    // it: the handshake's own limit (10 s) judges it, then the stall rule
    // from its first progress.
    QTest::newRow("no stall while the handshake runs")
        << Schedule{opening(0, 0, true), grow(0, 0, 100 * kKiB), check(5001), check(9900), opening(9950, 0, false),
                    send(9950, 0, kKiB), check(14950), check(14951, "0:stalled")};

    // Lag: the room waits for a holder while it is one of no more holders
    // than there are clients ready; its lag grows by the time it does and
    // falls by half the time it does not. Past 10 s it is cut.
    {
        // Taking 200,000 B/s from 5 MiB it holds the room throughout; the
        // first check starts the clock, so its lag passes 10 s at 10.2 s.
        Schedule steps{grow(0, 0, 5 * kMiB, true)};
        std::size_t queued = 5 * kMiB;
        reads(steps, queued, 0, 100, 10100, 20000, true);
        steps.push_back(send(10200, 0, 20000, true));
        steps.push_back(check(10200, "0:lagging"));
        QTest::newRow("the one reader the room waits for is cut past 10 s") << steps;
    }
    // Six of the ten hold, more than are ready, each taking `pace` a
    // second while the flood refills its queue at that pace. At 600 KB/s the
    // 5 MiB they hold would drain in 8.7 s: the flood is the room's pace, and
    // nobody is cut, however long it lasts. At 100 KB/s it would take 52 s:
    // their pace is known from 1 s, their lag counted from the check before,
    // and they are cut at 11 s, however many they are.
    for (const std::size_t piece : {std::size_t(60000), std::size_t(10000)}) {
        const bool drains = piece == 60000;
        Schedule steps;
        for (int client = 0; client < 6; ++client)
            steps.push_back(grow(0, client, 5 * kMiB, true));
        for (int t = 100; t <= (drains ? 30000 : 10900); t += 100) {
            for (int client = 0; client < 6; ++client) {
                steps.push_back(send(t, client, piece, true));
                steps.push_back(grow(t, client, 5 * kMiB, true));
            }
            steps.push_back(check(t, "", true));
        }
        if (!drains)
            steps.push_back(check(11000, "0:lagging 5:lagging 4:lagging 3:lagging 2:lagging 1:lagging"));
        QTest::newRow(drains ? "a room that holds together blames nobody"
                             : "a trickle is never the room's pace, however many take it")
            << steps;
    }
    // It holds the room from the first check to 5.9 s (lag 5.8 s, 5.75 s
    // after the check that sees it let go), catches up for 4 s (falling to
    // 3.75 s), then holds again: cut once its lag passes 10 s, 6.3 s later. Whether it emptied its queue meanwhile or
    // only came back to the low mark changes nothing.
    for (const bool empties : {false, true}) {
        Schedule steps{grow(0, 0, 5 * kMiB, true)};
        std::size_t queued = 5 * kMiB;
        reads(steps, queued, 0, 100, 5900, 20000, true);
        const std::size_t left = empties ? 0 : kMiB;
        steps.push_back(send(6000, 0, queued - left));
        steps.push_back(check(6000));
        queued = left;
        for (int t = 6100; t <= 10000; t += 100) {
            if (queued > 0) {
                queued -= kKiB;
                steps.push_back(send(t, 0, kKiB));
            }
            steps.push_back(check(t));
        }
        steps.push_back(grow(10000, 0, 5 * kMiB, true));
        queued = 5 * kMiB;
        reads(steps, queued, 0, 10100, 16200, 20000, true);
        steps.push_back(send(16300, 0, 20000, true));
        steps.push_back(check(16300, "0:lagging"));
        QTest::newRow(empties ? "lag outlives an emptied queue" : "lag falls at half pace while the room goes on")
            << steps;
    }
    {
        // TCP shows a reader that takes 50 KB/s a few KB at a time only in
        // steps: its receive window opens again once in 110 KB, every 2.2 s.
        // A flood fills its queue by 100 KiB every check until it passes the
        // high mark at 4.2 s, one step seen; the room then waits for it
        // between its steps too, until its lag passes 10 s at 14.2 s.
        Schedule steps{grow(0, 0, 100 * kKiB)};
        std::size_t queued = 100 * kKiB;
        bool paused = false;
        for (int t = 100; t < 14200; t += 100) {
            if (t % 2200 == 0) {
                queued -= 110000;
                steps.push_back(send(t, 0, 110000, paused));
            }
            if (!paused) {
                queued += 100 * kKiB;
                paused = queued > FlowControl::kHighMark;
                steps.push_back(grow(t, 0, queued, paused));
            }
            steps.push_back(check(t, "", paused));
        }
        steps.push_back(check(14200, "0:lagging"));
        QTest::newRow("a reader seen in steps is waited for between them") << steps;
    }
    // Seen in steps of 2.2 s, it is live for twice that after its last;
    // seen in steps of 3 s, up to the stall time, and cut then.
    QTest::newRow("a reader seen in steps that stops holds for two of them")
        << Schedule{grow(0, 0, 2 * kMiB), send(2200, 0, 110000), grow(2300, 0, 5 * kMiB, true),
                    send(4400, 0, 110000, true), check(8799, "", true), check(8801, "", false),
                    check(9400, "", false), check(9401, "0:stalled", false)};
    QTest::newRow("a reader seen in long steps that stops holds until its stall")
        << Schedule{grow(0, 0, 2 * kMiB), send(3000, 0, 110000), grow(3100, 0, 5 * kMiB, true),
                    send(6000, 0, 110000, true), check(10999, "", true), check(11001, "0:stalled", false)};
    {
        // Six of the ten hold, more than are ready, each seen to take
        // 1.5 MB every 2.5 s (600 KB/s) while the flood refills its queue to
        // 5 MiB: it would drain in 8.7 s, the flood is the room's pace, and
        // nobody is cut. Their pace is measured over a step, not over one
        // second, most of which see none of their reading.
        Schedule steps;
        for (int client = 0; client < 6; ++client)
            steps.push_back(grow(0, client, 3 * kMiB));
        for (int t = 100; t <= 40000; t += 100) {
            if (t % 2500 == 0) {
                for (int client = 0; client < 6; ++client) {
                    steps.push_back(send(t, client, 1500000, t > 2500 || client > 0));
                    steps.push_back(grow(t, client, 5 * kMiB, true));
                }
            }
            steps.push_back(check(t, "", t >= 2500));
        }
        QTest::newRow("readers seen in steps are judged by their pace over a step") << steps;
    }
    {
        // A slow reader in a room that sends little never holds it.
        Schedule steps{grow(0, 0, 200 * kKiB)};
        std::size_t queued = 200 * kKiB;
        reads(steps, queued, 0, 100, 9000, 2000, false);
        for (int t = 9100; t <= 60000; t += 100) {
            steps.push_back(grow(t, 0, queued += 2000));
            queued -= 2000;
            steps.push_back(send(t, 0, 2000));
            steps.push_back(check(t));
        }
        QTest::newRow("a slow reader in a quiet room is never cut") << steps;
    }

    // Holding: a live client past the high mark stops the hub taking chunks
    // until it is back at the low mark, or is no longer live.
    QTest::newRow("live past the high mark holds until the low mark")
        << Schedule{grow(0, 0, 5 * kMiB, true), send(100, 0, 3 * kMiB, true), send(200, 0, kMiB, false)};
    QTest::newRow("a holder that stops reading holds for the live window only")
        << Schedule{grow(0, 0, 5 * kMiB, true), check(999, "", true), check(1001, "", false),
                    check(5001, "0:stalled", false)};
    QTest::newRow("a reader that resumes while the hub waits is waited for too")
        << Schedule{grow(0, 0, 2 * kMiB), grow(0, 1, 5 * kMiB, true), send(500, 0, 10 * kKiB, true),
                    send(600, 1, 4 * kMiB + 512 * kKiB, true), send(700, 0, kMiB, false)};
    QTest::newRow("a cut holder lets the hub go on")
        << Schedule{grow(0, 0, 5 * kMiB, true), grow(0, 1, 10 * kKiB, true), send(900, 1, 10 * kKiB, true),
                    check(5001, "0:stalled", false)};

    // Budget: past 256 MiB held, clients that are not live are cut, furthest
    // behind first, until under it; shared chunks count once.
    QTest::newRow("past the budget the idle are cut, furthest behind first")
        << Schedule{grow(0, 0, 100 * kMiB, true, 100 * kMiB), grow(0, 1, 90 * kMiB, true, 90 * kMiB),
                    check(1001), grow(1500, 2, 160 * kMiB, true, 0, "0:over-budget")};
    QTest::newRow("shared chunks count once")
        << Schedule{grow(0, 0, 200 * kMiB, true, 200 * kMiB), grow(0, 1, 200 * kMiB, true, 200 * kMiB),
                    grow(0, 2, 200 * kMiB, true, 200 * kMiB), check(2000)};

    // Input a connection holds (a message not yet whole, a handshake) is in
    // the budget; past it, its holders go as the idle do, live or not, and
    // it never stalls.
    QTest::newRow("held input never stalls")
        << Schedule{hold(0, 0, 100 * kKiB), check(5001), check(12000)};
    QTest::newRow("past the budget a live holder of input goes, not a live reader")
        << Schedule{grow(0, 0, 200 * kMiB, true), hold(100, 1, 40 * kMiB, true),
                    hold(200, 1, 60 * kMiB, true, "1:over-budget")};
    QTest::newRow("holders of input go largest first, beside the idle")
        << Schedule{grow(0, 0, 100 * kMiB, true), hold(0, 1, kMiB, true), hold(0, 2, 120 * kMiB, true), check(1001),
                    hold(1500, 3, 40 * kMiB, false, "2:over-budget")};
    QTest::newRow("input let go is no longer counted")
        << Schedule{hold(0, 0, 200 * kMiB), hold(100, 0, 0), grow(200, 1, 100 * kMiB, true), check(1500)};
    {
        // 66 live queues of 4,000 KiB, each under the high mark, pass the
        // budget together: nobody is cut, the hub waits, and goes on only
        // once they hold three quarters of it (49 queues), not just under
        // it (65).
        constexpr std::size_t kQueue = 4000 * kKiB;
        Schedule steps;
        for (int client = 0; client < 70; ++client)
            steps.push_back(grow(0, client, kQueue, client >= 65));
        for (int client = 0; client < 20; ++client)
            steps.push_back(send(100, client, kQueue, true));
        steps.push_back(check(500, "", true));
        steps.push_back(send(600, 20, kQueue, true));
        steps.push_back(check(700));
        QTest::newRow("live clients alone past the budget: the hub waits for three quarters") << steps;
    }
}

void TestFlowRules::schedules()
{
    QFETCH(Schedule, steps);
    FlowControl flow;
    std::array<FakeClient, 70> clients;
    // The room: the clients the schedule names and one more at least, the
    // others keeping up.
    int clientsNamed = 0;
    for (const Step &step : steps)
        clientsNamed = std::max(clientsNamed, step.client + 1);
    const int room = std::max(kRoom, clientsNamed + 1);
    const Clock::time_point start{};
    auto named = [&](const std::vector<Cut> &cuts) {
        QStringList names;
        for (const Cut &cut : cuts) {
            const auto index = static_cast<FakeClient *>(cut.client) - clients.data();
            const char *reason = cut.reason == CutReason::Stalled ? "stalled"
                                 : cut.reason == CutReason::Lagging ? "lagging"
                                 : cut.reason == CutReason::OverMemoryBudget ? "over-budget"
                                                                              : "other";
            names << QStringLiteral("%1:%2").arg(index).arg(QLatin1String(reason));
        }
        return names.join(u' ');
    };
    for (const Step &step : steps) {
        const Clock::time_point now = start + std::chrono::milliseconds(step.atMs);
        FakeClient &client = clients[std::size_t(step.client)];
        std::vector<Cut> cuts;
        switch (step.op) {
        case Op::Grow:
            client.queued = step.bytes;
            client.shared = step.shared;
            client.own = step.shared == 0 ? step.bytes : 0;
            cuts = flow.queueGrew(client, now);
            break;
        case Op::Send:
            client.queued -= step.bytes;
            client.own = client.queued;
            flow.queueShrank(client, now);
            break;
        case Op::Hold: {
            const bool grew = step.bytes > client.held;
            client.held = step.bytes;
            if (grew)
                cuts = flow.queueGrew(client, now);
            else
                flow.queueShrank(client, now);
            break;
        }
        case Op::Check:
            cuts = flow.check(now, room);
            break;
        case Op::Open:
            client.opening = step.bytes != 0;
            break;
        }
        const QByteArray where = QByteArray::number(step.atMs) + " ms";
        QVERIFY2(named(cuts) == QLatin1String(step.cuts),
                 (where + ": cut " + named(cuts).toUtf8() + ", expected " + step.cuts).constData());
        QVERIFY2(flow.paused() == step.paused, (where + ": paused " + (flow.paused() ? "yes" : "no")).constData());
        for (const Cut &cut : cuts) {
            // Cut: forgotten, nothing more arrives.
            static_cast<FakeClient *>(cut.client)->queued = 0;
            static_cast<FakeClient *>(cut.client)->held = 0;
        }
    }
}

// A queue another thread sends from shrinks while the budget is enforced;
// here every look at it finds it smaller. The idle are still cut largest
// first, by what each held when looked at once, and the sort stays within
// its range (a sort that looked again and again was given no consistent
// order).
void TestFlowRules::budgetCutsByTheSizesOfOneLook()
{
    struct Draining final : ClientFace {
        std::size_t queued = 0;
        mutable std::size_t looks = 0;
        std::size_t queuedBytes() const override
        {
            const std::size_t gone = std::min(queued, looks++ * kMiB);
            return queued - gone;
        }
        std::size_t ownMemory() const override { return queued; }
        std::size_t sharedBytes() const override { return 0; }
        bool handshaking() const override { return false; }
    };
    constexpr int kClients = 48;
    std::array<Draining, kClients> clients;
    FlowControl flow;
    const Clock::time_point start{};
    // Sizes 8 MiB to 8 MiB + 47 * 64 KiB, listed in a shuffled order.
    for (int i = 0; i < kClients; ++i) {
        Draining &client = clients[std::size_t((i * 29) % kClients)];
        client.queued = 8 * kMiB + std::size_t((i * 29) % kClients) * 64 * kKiB;
        (void)flow.queueGrew(client, start);
    }
    for (Draining &client : clients)
        client.looks = 0;
    const std::vector<Cut> cuts = flow.check(start + std::chrono::milliseconds(1001), kClients + 1);
    QVERIFY(!cuts.empty());
    std::vector<std::size_t> order;
    for (const Cut &cut : cuts) {
        QCOMPARE(cut.reason, CutReason::OverMemoryBudget);
        order.push_back(static_cast<Draining *>(cut.client)->queued);
    }
    QVERIFY(std::ranges::is_sorted(order, std::ranges::greater{}));
    QCOMPARE(order.front(), clients.back().queued);
}

// What the room holds beside the queues (the pages' history) leaves the
// queues that much less: a reader that has stopped, holding 8 MiB, is cut
// for memory only when all but 4 MiB of the budget is set aside.
void TestFlowRules::reservedMemoryCountsAgainstTheBudget()
{
    for (const std::size_t reserved : {std::size_t(0), FlowControl::kMemoryBudget - 4 * kMiB}) {
        FakeClient client;
        client.queued = client.own = 8 * kMiB;
        FlowControl flow;
        flow.reserve(reserved);
        const Clock::time_point start{};
        const std::vector<Cut> grown = flow.queueGrew(client, start);
        const std::vector<Cut> checked = flow.check(start + std::chrono::milliseconds(1001), 2);
        std::vector<Cut> cuts = grown;
        cuts.insert(cuts.end(), checked.begin(), checked.end());
        if (reserved == 0) {
            QVERIFY(cuts.empty());
            QCOMPARE(flow.memoryInUse(), 8 * kMiB);
        } else {
            QCOMPARE(cuts.size(), std::size_t(1));
            QCOMPARE(cuts.front().reason, CutReason::OverMemoryBudget);
            QCOMPARE(flow.memoryInUse(), reserved); // the reader cut, the reservation kept
        }
    }
}

// 10,000 idle readers behind by the same broadcasts, over the budget: one
// check cuts thousands of them at once, and the rest close and are
// forgotten at once. Every look at a client's figures is counted: a linear
// pass looks at each client a few times (the check, the budget's heaps, the
// cuts), so 16 looks a client is a generous bound; a step that looked at
// every client again after each cut (the shared chunks' count, recomputed)
// takes some 30 million looks here (4,000 cuts, each looking at the 6,000 to
// 10,000 left), 200 times the bound.
void TestFlowRules::tenThousandCutAndForgottenInLinearLooks()
{
    struct Counted final : ClientFace {
        std::size_t *looks = nullptr;
        std::size_t queued = 32 * kKiB;
        std::size_t queuedBytes() const override { return ++*looks, queued; }
        std::size_t ownMemory() const override { return ++*looks, queued; }
        std::size_t sharedBytes() const override { return ++*looks, kMiB; }
        bool handshaking() const override { return ++*looks, false; }
        std::size_t heldBytes() const override { return ++*looks, 0; }
    };
    constexpr std::size_t kClients = 10000;
    std::size_t looks = 0;
    std::vector<Counted> clients(kClients);
    FlowControl flow;
    const Clock::time_point start{};
    for (Counted &client : clients) {
        client.looks = &looks;
        (void)flow.queueGrew(client, start);
    }
    QVERIFY(flow.memoryInUse() > FlowControl::kMemoryBudget);
    looks = 0;
    const std::vector<Cut> cuts = flow.check(start + std::chrono::milliseconds(1001), int(kClients));
    QVERIFY(cuts.size() > kClients / 4);
    QVERIFY(flow.memoryInUse() <= FlowControl::kMemoryBudget / 4 * 3);
    for (Counted &client : clients) {
        if (client.policyMarks.behind >= 0)
            flow.forget(client);
    }
    QCOMPARE(flow.memoryInUse(), std::size_t(0));
    QVERIFY2(looks <= 16 * kClients, qPrintable(QString::number(looks)));
}

QTEST_APPLESS_MAIN(TestFlowRules)
#include "tst_flowrules.moc"
