// The window as one door of a room across hubs, in this process beside a
// headless hub of the same room: the operator's typing changes what the
// window's hub answers a history request with, and nothing else; where the
// log is emptied is the room's, counted as the headless hub counts, typed
// lines or not.

#include "ClusterRoom.h"
#include "HubProcess.h"
#include "LoopbackClient.h"
#include "LoopbackSettings.h"
#include "NatsServer.h"
#include "Relay.h"
#include "Unit1.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <memory>

namespace {

constexpr int kStepMs = 10000;

// Sends `line` from `sender` and waits until every client has it.
bool relayed(LoopbackClient &sender, const std::vector<LoopbackClient *> &everyone, const QByteArray &line)
{
    std::vector<qsizetype> had;
    for (const LoopbackClient *client : everyone)
        had.push_back(client->received().size());
    if (!sender.send(line))
        return false;
    for (std::size_t i = 0; i < everyone.size(); ++i) {
        LoopbackClient &client = *everyone[i];
        if (!client.waitUntil([&] { return client.received().size() >= had[i] + line.size(); }, kStepMs)
            || client.received().sliced(had[i]) != line)
            return false;
    }
    return true;
}

// What a history request asked by `asker` brings each client: asked, and
// taken once every client has its reply whole (each ends as `expected[i]`).
bool replies(LoopbackClient &asker, const std::vector<LoopbackClient *> &everyone,
             const std::vector<QByteArray> &expected)
{
    for (LoopbackClient *client : everyone)
        client->take();
    if (!asker.send("%"))
        return false;
    bool all = true;
    for (std::size_t i = 0; i < everyone.size(); ++i) {
        LoopbackClient &client = *everyone[i];
        const QByteArray want = kHistoryMarker + expected[i];
        if (!client.waitUntil([&] { return client.received().size() >= want.size(); }, kStepMs)
            || client.received() != want) {
            qWarning("client %zu: %s, expected %s", i, client.received().constData(), want.constData());
            all = false;
        }
    }
    return all;
}

} // namespace

class TestClusterWindow : public QObject {
    Q_OBJECT
private slots:
    void typingChangesOnlyThisHubsReplies();
};

void TestClusterWindow::typingChangesOnlyThisHubsReplies()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    ClusterSettings settings;
    settings.servers = {nats.url().toUtf8()};
    settings.room = "typed";

    TForm1 form(loopbackSettings());
    ClusterRoom room(*form.ServerSocket1, form.log(), settings);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    HubProcess other({"--headless", "--port", "0", "--bind", "127.0.0.1", "--cluster", nats.url(), "--room", "typed"});
    QVERIFY(other.port() != 0);

    LoopbackClient atWindow(form.ServerSocket1->Socket().LocalPort());
    LoopbackClient atOther(other.port());
    const std::vector<LoopbackClient *> everyone{&atWindow, &atOther};
    QVERIFY(QTest::qWaitFor([&] { return form.ServerSocket1->Socket().ActiveConnections() == 1; }, kStepMs));
    QCOMPARE(other.askStatusUntil("trelvana: 1 clients connected"), QByteArray("trelvana: 1 clients connected"));

    QVERIFY(relayed(atOther, everyone, "line 0"));
    // The operator types a line of their own below it, in the window.
    QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->toPlainText(), QStringLiteral("line 0\n"), kStepMs);
    form.Memo1->setFocus();
    form.Memo1->moveCursor(QTextCursor::End);
    QTest::keyClicks(form.Memo1, "typed");
    QTRY_COMPARE_WITH_TIMEOUT(form.log().text(), QByteArray("line 0\r\ntyped"), kStepMs);

    // The typed line is the window's hub's alone.
    QVERIFY(replies(atWindow, everyone, {"line 0\r\ntyped", "line 0\r\n"}));

    // The room's log is emptied at its 201st row, the window's typed row
    // not counted: at 200 lines both hubs still hold them all.
    // The typed line has no CR LF of its own: each line after it is joined
    // to the text before it.
    QByteArray lines = "line 0\r\n";
    QByteArray typed = "line 0\r\ntyped";
    for (int i = 1; i < 200; ++i) {
        const QByteArray line = "line " + QByteArray::number(i);
        QVERIFY(relayed(i % 2 ? atWindow : atOther, everyone, line));
        lines += line + "\r\n";
        typed += "\r\n" + line;
    }
    QVERIFY(replies(atOther, everyone, {typed, lines}));
    QVERIFY(relayed(atWindow, everyone, "line 200"));
    QVERIFY(replies(atWindow, everyone, {"", ""}));
    QCOMPARE(form.log().text(), QByteArray());
}

QTEST_MAIN(TestClusterWindow)
#include "tst_clusterwindow.moc"
