// The side doors' listener in this process, over loopback TCP: answers too
// large for the room left among those waiting for their readers are
// replaced by the overflow's, each reader that reads gets its answer whole,
// and bytes a peer sent past its request do not turn the close into a
// reset that destroys the answer unread.

#include "EventPoller.h"
#include "Listener.h"
#include "LoopbackClient.h"
#include "RequestListener.h"

#include <QTest>

#include <memory>
#include <poll.h>

namespace {

constexpr int kStepMs = 10000;
// Two of these fit in what the listener holds for answers, a third does
// not; none fits in what the kernel buffers for a connection.
constexpr qsizetype kAnswerBytes = 30 << 20;
const QByteArray kOverflow = "full\n";

// A listener on a free loopback port whose every request, a line, is
// answered with `answer`.
struct Door {
    explicit Door(QByteArray answer)
    {
        RequestListener::Handlers handlers;
        handlers.answer = [answer](const QByteArray &received) -> std::optional<QByteArray> {
            if (!received.contains('\n'))
                return std::nullopt;
            return answer;
        };
        handlers.overflow = [](qsizetype) { return kOverflow; };
        listener = std::make_unique<RequestListener>(poller, openListener(QStringLiteral("127.0.0.1"), 0),
                                                     std::chrono::milliseconds(kStepMs), std::move(handlers));
    }
    quint16 port() const { return portOf(boundAddress(listener->fd())); }

    EventPoller poller;
    std::unique_ptr<RequestListener> listener;
};

// A client that asked; its answer has begun to come.
std::unique_ptr<LoopbackClient> asking(quint16 port)
{
    auto client = std::make_unique<LoopbackClient>(port);
    if (!client->send("go\n"))
        return nullptr;
    const bool begun = pumpUntil(
        [&] {
            pollfd ready{client->fd(), POLLIN, 0};
            return ::poll(&ready, 1, 0) == 1;
        },
        kStepMs);
    return begun ? std::move(client) : nullptr;
}

} // namespace

class TestRequestListener : public QObject {
    Q_OBJECT
private slots:
    void heldAnswersStayWithinTheirBound();
    void bytesPastTheRequestDoNotResetTheAnswer();
};

void TestRequestListener::heldAnswersStayWithinTheirBound()
{
    static_assert(2 * kAnswerBytes <= RequestListener::kHeldAnswerBytes
                  && 3 * kAnswerBytes > RequestListener::kHeldAnswerBytes);
    const QByteArray answer = QByteArray(kAnswerBytes - 1, 'a') + '\n';
    Door door(answer);
    auto first = asking(door.port());
    auto second = asking(door.port());
    auto third = asking(door.port());
    QVERIFY(first && second && third);
    QVERIFY(third->waitForEof(kStepMs));
    QCOMPARE(third->received(), kOverflow);

    // Read, an answer frees its room: the next asker's fits again.
    QVERIFY(first->waitUntil([&] { return first->eof(); }, kStepMs));
    QCOMPARE(first->received().size(), answer.size());
    QVERIFY(first->received() == answer);
    auto fourth = asking(door.port());
    QVERIFY(fourth);
    QVERIFY(fourth->waitForEof(kStepMs));
    QCOMPARE(fourth->received().size(), answer.size());
    QVERIFY(second->waitForEof(kStepMs));
    QCOMPARE(second->received().size(), answer.size());
}

// The request is answered from its first bytes, while more are still
// unread, and the answer is more than the kernel sends at once: closing
// with bytes unread would reset the connection and drop what the kernel
// had not sent yet. The hub reads them after its answer, until the peer
// closes.
void TestRequestListener::bytesPastTheRequestDoNotResetTheAnswer()
{
    const QByteArray answer = QByteArray((8 << 20) - 1, 'a') + '\n';
    Door door(answer);
    LoopbackClient client(door.port());
    QVERIFY(client.send("go\n" + QByteArray(48 << 10, 'x')));
    QVERIFY(client.waitForEof(kStepMs));
    QVERIFY(!client.wasReset());
    QCOMPARE(client.received().size(), answer.size());
}

QTEST_GUILESS_MAIN(TestRequestListener)
#include "tst_requestlistener.moc"
