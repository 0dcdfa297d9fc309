// A handler's failure opens a modal box, whose loop dispatches socket
// events while the outer batch of events is still being handled. That batch
// holds pointers to connections, and the failed handler has not read its
// data yet: the box's loop must neither release a connection the outer
// batch can still touch nor call the handler again for the same unread data.

#include "ESocketError.h"
#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <thread>

class TestNestedDispatch : public QObject {
    Q_OBJECT
private slots:
    void failingHandlerWithACloseInTheSameBatch();
    void handlerThatClosesTheServerWithMoreEventsInTheBatch();
};

void TestNestedDispatch::failingHandlerWithACloseInTheSameBatch()
{
    RelayHubFixture hub;
    LoopbackClient watcher(hub.port());
    LoopbackClient failing(hub.port());
    LoopbackClient leaving(hub.port());
    QVERIFY(pumpUntil([&] { return hub.connections() == 3; }));
    TServerWinSocket &list = hub.server.Socket();
    const TServerClientWinSocket *failingConnection = &list.Connections(1);

    int boxesOpen = 0;
    int mostBoxesOpen = 0;
    int failures = 0;
    bool calledAgainWhileItsBoxWasOpen = false;
    int listedWhileTheBoxWasOpen = -1;
    hub.server.OnClientRead = [&](QObject *, TServerClientWinSocket &socket) {
        if (&socket == failingConnection) {
            if (boxesOpen > 0)
                calledAgainWhileItsBoxWasOpen = true;
            else if (failures == 0 && ++failures)
                throw ESocketError("the handler failed before reading");
        }
        hub.clientRead(socket);
    };
    // As the application's error box: a nested loop, closed after a while.
    hub.server.onException = [&](const std::exception &) {
        mostBoxesOpen = std::max(mostBoxesOpen, ++boxesOpen);
        QEventLoop box;
        QTimer::singleShot(300, &box, &QEventLoop::quit);
        box.exec();
        listedWhileTheBoxWasOpen = hub.connections();
        --boxesOpen;
    };

    // Both become ready before the hub looks, so that one batch holds the
    // data and the close.
    QVERIFY(failing.send("unread"));
    leaving.closeNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    QVERIFY(watcher.waitUntil([&] { return watcher.received() == "unread"; }, 10000));
    QCOMPARE(failures, 1);
    QCOMPARE(mostBoxesOpen, 1);
    QVERIFY(!calledAgainWhileItsBoxWasOpen);
    // Closed inside the box's loop, yet still listed until the batch ended.
    QCOMPARE(listedWhileTheBoxWasOpen, 3);
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));
    QCOMPARE(hub.log.text(), QByteArray("unread\r\n"));

    // The client that failed is read as usual afterwards.
    QVERIFY(failing.send("again"));
    QVERIFY(watcher.waitUntil([&] { return watcher.received() == "unreadagain"; }));
}

// The listening socket object closed from inside a handler: the batch that
// called it still holds the other connections' events. They are closed at
// once, yet released only after the batch, so those events find a closed
// connection rather than freed memory (the sanitizer build sees the
// difference).
void TestNestedDispatch::handlerThatClosesTheServerWithMoreEventsInTheBatch()
{
    RelayHubFixture hub;
    auto clients = hub.connect(3);
    TServerWinSocket &list = hub.server.Socket();
    int handled = 0;
    int listedAfterClose = -1;
    int connectedAfterClose = -1;
    hub.server.OnClientRead = [&](QObject *, TServerClientWinSocket &) {
        ++handled;
        list.Close();
        listedAfterClose = list.ActiveConnections();
        connectedAfterClose = 0;
        for (int i = 0; i < list.ActiveConnections(); ++i)
            connectedAfterClose += list.Connections(i).connected();
    };
    for (auto &client : clients)
        QVERIFY(client->send("ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    QVERIFY(pumpUntil([&] { return handled > 0 && hub.connections() == 0; }));
    QCOMPARE(handled, 1);
    QCOMPARE(listedAfterClose, 3);
    QCOMPARE(connectedAfterClose, 0);
    QVERIFY(!list.listening());
    for (auto &client : clients)
        QVERIFY(client->waitForEof());
}

QTEST_GUILESS_MAIN(TestNestedDispatch)
#include "tst_nesteddispatch.moc"
