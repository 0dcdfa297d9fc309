// The pacing's rule in this process, over loopback. A reader whose queue is
// past the congested mark (and under the flow control's high mark) makes the
// hub's output what is short. Then a client whose chunks cost more than its
// share of the busy clients' output is not read until its share allows, while
// a lighter one is read at once; a lone busy client is never paced; and what
// a paced client sent arrives later, whole and in order.

#include "CostPacing.h"
#include "EpollInterest.h"
#include "FlowControl.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QTest>

#include <sys/epoll.h>

namespace {

constexpr int kTinyBuffer = 4096;
// Each chunk of a heavy sender costs 64 KiB times the connections.
constexpr qsizetype kHeavyChunk = 64 << 10;
// How long a chunk that is not held takes to be read and relayed, at most:
// well inside the flow control's live window, after which the reader, never
// reading, no longer counts as behind and nobody would be paced anyway.
constexpr int kReadWithinMs = 300;
static_assert(kReadWithinMs * 3 < FlowControl::kLiveWindow.count());
// How long a held chunk is watched for not being read.
constexpr int kHeldForMs = 100;

// The reader's queue: past the congested mark, under the low mark, so that
// the flow control goes on taking chunks.
const QByteArray kBacklog(qsizetype(FlowControl::kLowMark) - (64 << 10), 'r');

QByteArray heavy(char fill) { return QByteArray(kHeavyChunk, fill); }

bool reading(const TServerClientWinSocket &connection)
{
    return epollInterest(connection.fd()).value_or(0) & EPOLLIN;
}

// A hub with one reader that does not read yet, far enough behind that the
// pacing applies, and `senders` clients that read whatever comes.
struct CongestedHub {
    RelayHubFixture hub;
    LoopbackClient reader{hub.port(), kTinyBuffer};
    std::vector<std::unique_ptr<LoopbackClient>> senders;

    explicit CongestedHub(int count)
    {
        pumpUntil([&] { return hub.connections() == 1; });
        senders = hub.connect(count);
        TServerClientWinSocket &slow = list().Connections(0);
        setsockopt(slow.fd(), SOL_SOCKET, SO_SNDBUF, &kTinyBuffer, sizeof kTinyBuffer);
        relayChunk(kBacklog, hub.log, list());
        for (auto &sender : senders)
            sender->waitForBytes(kBacklog.size());
    }
    TServerWinSocket &list() { return hub.server.Socket(); }
    TServerClientWinSocket &connectionOf(int sender) { return list().Connections(sender + 1); }
    bool congested() { return list().Connections(0).queuedBytes() > CostPacing::kCongestedMark; }
    // Whether the chunk was read and relayed: its echo reached its sender.
    static bool relayed(LoopbackClient &sender, const QByteArray &chunk, int timeoutMs = kReadWithinMs)
    {
        const QByteArray mark = chunk.left(16);
        return sender.waitUntil([&] { return sender.received().contains(mark); }, timeoutMs);
    }
    // The light sender and then the heavy one are each read at once; the
    // heavy one is then over its share while the hub is congested, so its
    // next chunk, `held`, is not read.
    bool heavyIsPaced(LoopbackClient &light, LoopbackClient &heavySender, const QByteArray &held)
    {
        return light.send("light 1") && relayed(light, "light 1") && heavySender.send(heavy('h'))
            && relayed(heavySender, heavy('h')) && congested() && heavySender.send(held)
            && !relayed(heavySender, held, kHeldForMs) && !reading(connectionOf(1));
    }
    // The reader takes everything; the hub keeps up again.
    QByteArray catchUp(qsizetype bytes)
    {
        reader.waitForBytes(bytes, 20000);
        return reader.received();
    }
};

} // namespace

class TestCostPacing : public QObject {
    Q_OBJECT
private slots:
    void loneBusyClientIsNeverPaced();
    void heavyClientWaitsForItsShareWhileALightOneIsReadAtOnce();
    void pacedClientIsLetGoInsideAModalBox();
};

void TestCostPacing::loneBusyClientIsNeverPaced()
{
    CongestedHub room(1);
    LoopbackClient &sender = *room.senders[0];
    for (const char fill : {'a', 'b', 'c', 'd'}) {
        QVERIFY(sender.send(heavy(fill)));
        QVERIFY(room.relayed(sender, heavy(fill)));
        QVERIFY(room.congested());
        QVERIFY(room.list().takingChunks());
        QVERIFY(reading(room.connectionOf(0)));
    }
    const QByteArray expected = kBacklog + heavy('a') + heavy('b') + heavy('c') + heavy('d');
    QVERIFY(room.catchUp(expected.size()) == expected);
}

void TestCostPacing::heavyClientWaitsForItsShareWhileALightOneIsReadAtOnce()
{
    CongestedHub room(2);
    LoopbackClient &light = *room.senders[0];
    LoopbackClient &heavySender = *room.senders[1];
    // Over its share: its next chunk waits in TCP, its read interest gone,
    // while the flow control still takes chunks.
    const QByteArray held = heavy('H');
    QVERIFY(room.heavyIsPaced(light, heavySender, held));
    QVERIFY(room.list().takingChunks());

    // The light client is read at once.
    QVERIFY(light.send("light 2"));
    QVERIFY(room.relayed(light, "light 2"));
    QVERIFY(!light.received().contains(held.left(16)));
    QVERIFY(reading(room.connectionOf(0)));

    // Once the reader has caught up, the held chunk is read: nothing lost,
    // nothing reordered, only later.
    const QByteArray expected = kBacklog + "light 1" + heavy('h') + "light 2" + held;
    QVERIFY(room.catchUp(expected.size()) == expected);
    QVERIFY(room.relayed(heavySender, held));
    QVERIFY(reading(room.connectionOf(1)));
}

// A handler that opens a modal box runs a nested loop inside its event
// batch. While the box is open the pacing's checks go on, on time: once the
// reader has not read for the live window the hub's output is no longer
// short, and the paced client is read within the box's loop, not only after
// it has closed.
void TestCostPacing::pacedClientIsLetGoInsideAModalBox()
{
    CongestedHub room(2);
    LoopbackClient &opener = *room.senders[0];
    LoopbackClient &heavySender = *room.senders[1];
    const QByteArray held = heavy('H');
    QVERIFY(room.heavyIsPaced(opener, heavySender, held));

    // The box stays open well past the live window; nothing the hub watches
    // becomes ready meanwhile, so no batch of its own runs in it.
    constexpr int kBoxOpenMs = 3 * int(FlowControl::kLiveWindow.count());
    const TServerClientWinSocket *openerConnection = &room.connectionOf(0);
    bool relayedInTheBox = false;
    bool boxOpened = false;
    room.hub.server.OnClientRead = [&](QObject *, TServerClientWinSocket &socket) {
        room.hub.clientRead(socket);
        if (&socket != openerConnection || boxOpened)
            return;
        boxOpened = true;
        relayedInTheBox = room.relayed(heavySender, held, kBoxOpenMs);
    };
    QVERIFY(opener.send("open the box"));
    QVERIFY(opener.waitUntil([&] { return boxOpened; }, 5000));
    QVERIFY(relayedInTheBox);
}

QTEST_GUILESS_MAIN(TestCostPacing)
#include "tst_costpacing.moc"
