// When the poller may promise that its whenIdle runs before the loop turns
// again: work decided inside a batch is then left for the pass's end
// rather than posted. A modal box's nested loop, opened by a handler,
// runs timers while the outer batch is frozen: work decided there must not
// wait for that batch to end, which comes only when the box closes.

#include "EventPoller.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <functional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket pair, one end watched by the poller.
class Watched final : public PollTarget {
public:
    std::function<void()> handler;

    explicit Watched(EventPoller &poller)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0)
            qFatal("socketpair");
        poller.add(fds_[0], EPOLLIN, this);
    }
    ~Watched()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void poke() { (void)!::write(fds_[1], "x", 1); }

private:
    void onEvents(std::uint32_t) override
    {
        char byte;
        (void)!::read(fds_[0], &byte, 1);
        handler();
    }

    int fds_[2];
};

} // namespace

class TestEventPoller : public QObject {
    Q_OBJECT
private slots:
    void idleComesNextOnlyInTheOutermostBatchsOwnLoop();
};

void TestEventPoller::idleComesNextOnlyInTheOutermostBatchsOwnLoop()
{
    EventPoller poller;
    Watched outer(poller);
    Watched inner(poller);
    int idles = 0;
    poller.whenIdle = [&] { ++idles; };

    bool inBatch = false;
    bool inBoxTimer = true;
    bool inNestedBatch = true;
    bool afterBox = false;
    int idlesBeforeBoxClosed = -1;
    inner.handler = [&] { inNestedBatch = poller.idleComesNext(); };
    outer.handler = [&] {
        inBatch = poller.idleComesNext();
        QEventLoop box;
        QTimer::singleShot(0, &box, [&] {
            inBoxTimer = poller.idleComesNext();
            inner.poke();
        });
        QTimer::singleShot(100, &box, [&] {
            idlesBeforeBoxClosed = idles;
            box.quit();
        });
        box.exec();
        afterBox = poller.idleComesNext();
    };

    QVERIFY(!poller.idleComesNext());
    outer.poke();
    QTRY_COMPARE(idles, 1);
    QVERIFY(inBatch);
    QVERIFY(!inBoxTimer);    // the outer batch, frozen, is still at depth one
    QVERIFY(!inNestedBatch); // a batch of the box's loop: no whenIdle of its own
    QCOMPARE(idlesBeforeBoxClosed, 0);
    QVERIFY(afterBox); // back in the outer batch's own loop
    QVERIFY(!poller.idleComesNext());
}

QTEST_GUILESS_MAIN(TestEventPoller)
#include "tst_eventpoller.moc"
