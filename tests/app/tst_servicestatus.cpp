// What a service manager and an operator learn from a running hub: the
// notification protocol's addresses and datagrams in process, the status
// line's refresh rule, and, from the binary, SIGUSR1's count line and
// READY=1 / STATUS= / STOPPING=1 on a test-owned NOTIFY_SOCKET.

#include "HubProcess.h"
#include "HubStatus.h"
#include "LoopbackClient.h"
#include "NotifySocket.h"
#include "ServiceNotifier.h"
#include "StatusLine.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

namespace {

// A port for a hub that must be told its port in advance. It lies below the
// range the kernel hands out to connecting sockets, so no client of the
// tests running beside this one can take it before the hub binds it.
quint16 unusedFixedPort()
{
    // Stays at 32768, the usual Linux lower bound, if the file cannot be opened.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // With low at 32768 the draw is 0 to 7999 and the port 24768 to 32767. With low at 2000
        // the draw shrinks to 975 values and the port runs from 1025 to 1999, so it stays above
        // the privileged ports.
        const int port = low - 1 - int(QRandomGenerator::global()->bounded(std::min(8000, low - 1025)));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Lets the trial bind succeed on a port that only has old connections in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding is the whole test; the socket never listens and is closed straight away. The
        // port is therefore not reserved, only found free at this moment.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return quint16(port);
    }
    // 0 means that no try succeeded; the caller must check for it before using the port.
    return 0;
}

// The variable goes into a copy of the environment meant for a child process. The test process's
// own environment stays as it is, and an inherited NOTIFY_SOCKET is replaced in the copy.
QProcessEnvironment withNotifySocket(const QString &path)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), path);
    return environment;
}

} // namespace

// Works on two levels. The first tests build ServiceNotifier, ConnectionTally and HubStatus in
// this process and read what they send from a NotifySocket, which plays the service manager. The
// later ones start the real binary with NOTIFY_SOCKET pointing at such a socket, or ask it by
// SIGUSR1. The manager's socket must be bound before the sender first speaks, or READY=1 is not
// taken; readyRepeatedUntilTheManagerTakesIt() reverses that order on purpose.
class TestServiceStatus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void notifierAddresses_data();
    void notifierAddresses();
    void notifierWithoutManagerReportsFailure();
    void statusLineWording_data();
    void statusLineWording();
    void statusSentOnlyWhenItChanges();
    void readyRepeatedUntilTheManagerTakesIt();
    void countLineOnSignal_data();
    void countLineOnSignal();
    void notifiesReadyOnceListeningThenCountThenStopping();
    void refusalsShowInTheSignalLineAndStatus_data();
    void refusalsShowInTheSignalLineAndStatus();
    void failedStartNeverNotifiesReady();

private:
    // Holds the socket files of all tests. initTestCase() creates it before any _data slot or test
    // runs, so both may use its path; the directory is removed when this object is destroyed.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestServiceStatus::initTestCase()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestServiceStatus::notifierAddresses_data()
{
    // The longest path sun_path holds with its NUL: 107 bytes.
    const QByteArray base = dir_->path().toLocal8Bit() + '/';
    // Pads the file name until directory, slash and name make exactly 107 bytes: a base of 20
    // bytes gets 87 letters.
    const QByteArray longest = base + QByteArray(107 - base.size(), 'n');
    // An abstract name lives outside the file system, so the temporary directory does not keep it
    // apart from other runs; the random number does.
    const QByteArray abstract = "@trelvana-test-" + QByteArray::number(QRandomGenerator::global()->generate());
    QTest::addColumn<QByteArray>("value"); // NOTIFY_SOCKET
    QTest::addColumn<bool>("enabled");
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("relative path") << QByteArray("run/notify") << false;
    QTest::newRow("bare @") << QByteArray("@") << false;
    QTest::newRow("vsock address") << QByteArray("vsock:2:9999") << false;
    // One byte past the limit, 108 in all, leaves no room for the NUL, so the address must be
    // turned down rather than cut short.
    QTest::newRow("path one byte too long") << longest + 'n' << false;
    QTest::newRow("path") << base + "notify" << true;
    QTest::newRow("longest path") << longest << true;
    QTest::newRow("abstract name") << abstract << true;
}

void TestServiceStatus::notifierAddresses()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, enabled);
    std::unique_ptr<NotifySocket> manager;
    // Only a usable address gets a socket to receive on; the others must be turned down by the
    // notifier alone.
    if (enabled) {
        manager = std::make_unique<NotifySocket>(value);
        QVERIFY(manager->bound());
    }
    const ServiceNotifier notifier(value);
    QCOMPARE(notifier.enabled(), enabled);
    // The result of send() follows enabled(): false when the address was turned down, true when a
    // bound socket took the datagram.
    QCOMPARE(notifier.send("READY=1\nSTATUS=x"), enabled);
    if (manager)
        QCOMPARE(manager->receive().value_or("(nothing)"), QByteArray("READY=1\nSTATUS=x"));
}

void TestServiceStatus::notifierWithoutManagerReportsFailure()
{
    // The path is well formed but nobody has bound it. enabled() judges only the address, while
    // send() tells whether the datagram was taken, so the two differ here.
    const ServiceNotifier notifier(dir_->path().toLocal8Bit() + "/nobody");
    QVERIFY(notifier.enabled());
    QVERIFY(!notifier.send("READY=1"));
}

void TestServiceStatus::statusLineWording_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<std::vector<Refusal>>("refusals");
    QTest::addColumn<std::vector<CutReason>>("cuts");
    QTest::addColumn<QString>("line");
    using R = Refusal;
    using C = CutReason;
    QTest::newRow("nothing refused or cut keeps the old wording") << 0 << std::vector<R>{} << std::vector<C>{}
                                                                  << "0 clients connected";
    // Repeats are added up per reason: two by rule and one over the address limit give "rule 2,
    // max-per-address 1". max-conns is at zero and does not appear.
    QTest::newRow("refusals only, zero reasons left out")
        << 3 << std::vector<R>{R::ByRule, R::OverAddressLimit, R::ByRule} << std::vector<C>{}
        << "3 clients connected (refused: rule 2, max-per-address 1)";
    QTest::newRow("cuts only") << 1 << std::vector<R>{} << std::vector<C>{C::Stalled}
                               << "1 clients connected (cut: stall 1)";
    // The reasons are counted in another order than the line shows them, so the expected text
    // proves that the order is fixed and does not follow arrival.
    QTest::newRow("every reason, in a fixed order")
        << 12
        << std::vector<R>{R::OverAddressLimit, R::OverTotalLimit, R::ByRule, R::OverTotalLimit}
        << std::vector<C>{C::OverQueueCap, C::OverMemoryBudget, C::Stalled, C::Lagging, C::Lagging}
        << "12 clients connected (refused: rule 1, max-conns 2, max-per-address 1; "
           "cut: lag 2, stall 1, memory 1, queue-cap 1)";
}

void TestServiceStatus::statusLineWording()
{
    QFETCH(int, connections);
    QFETCH(std::vector<Refusal>, refusals);
    QFETCH(std::vector<CutReason>, cuts);
    QFETCH(QString, line);
    // A fresh tally starts with every reason at zero; count() takes refusals and cuts alike.
    ConnectionTally tally;
    for (const Refusal reason : refusals)
        tally.count(reason);
    for (const CutReason reason : cuts)
        tally.count(reason);
    QCOMPARE(statusLine(connections, tally), line);
}

void TestServiceStatus::statusSentOnlyWhenItChanges()
{
    const QByteArray path = dir_->path().toLocal8Bit() + "/notify";
    NotifySocket manager(path);
    QVERIFY(manager.bound());
    int connections = 0;
    ConnectionTally tally;
    // The lambda reads both variables by reference each time it is called, so changing them below
    // changes the next line. They are declared before status and so outlive it.
    HubStatus status([&] { return statusLine(connections, tally); }, path);
    status.ready();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("READY=1\nSTATUS=0 clients connected"));
    // ready() has already sent this same text, so the refresh has nothing new to tell and must
    // stay silent.
    status.refresh();
    QVERIFY(!manager.receive(100));
    connections = 3;
    status.refresh();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STATUS=3 clients connected"));
    status.refresh();
    QVERIFY(!manager.receive(100));
    // Back to a count that was reported before: the comparison is with the last line sent, not
    // with all earlier ones, so this one goes out again.
    connections = 0;
    status.refresh();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STATUS=0 clients connected"));
    // The same count with one more refusal is a new line.
    tally.count(Refusal::OverTotalLimit);
    status.refresh();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STATUS=0 clients connected (refused: max-conns 1)"));
    status.refresh();
    QVERIFY(!manager.receive(100));
    status.stopping();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STOPPING=1"));
}

void TestServiceStatus::readyRepeatedUntilTheManagerTakesIt()
{
    const QByteArray path = dir_->path().toLocal8Bit() + "/late";
    int connections = 1;
    HubStatus status([&] { return statusLine(connections, {}); }, path);
    status.ready(); // nobody is bound there yet: not taken
    NotifySocket manager(path);
    QVERIFY(manager.bound());
    // The text has not changed since ready(), yet a datagram must come: the first one was not
    // taken, so the refresh repeats READY=1 together with the status.
    status.refresh();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("READY=1\nSTATUS=1 clients connected"));
    connections = 2;
    // Once READY=1 has been taken, a refresh sends the STATUS= line alone.
    status.refresh();
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STATUS=2 clients connected"));
}

void TestServiceStatus::countLineOnSignal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("clients");
    const QStringList headless{"--headless", "--port", "0", "--bind", "127.0.0.1"};
    const QStringList window{"--port", "0", "--bind", "127.0.0.1"}; // offscreen, set by CTest
    QTest::newRow("headless, none") << headless << 0;
    QTest::newRow("headless, two") << headless << 2;
    QTest::newRow("window, two") << window << 2;
}

void TestServiceStatus::countLineOnSignal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, clients);
    HubProcess hub(arguments);
    QVERIFY(hub.port() != 0);
    std::vector<std::unique_ptr<LoopbackClient>> connected;
    // The row without clients leaves the vector empty; the relay check further down is skipped for
    // the same reason.
    if (clients > 0) {
        connected = connectAll(hub.port(), clients);
        QCOMPARE(connected.size(), std::size_t(clients));
    }
    const QByteArray line = "trelvana: " + QByteArray::number(clients) + " clients connected\n";
    hub.signal(SIGUSR1);
    // The answer comes from another process at its own pace, so the test keeps looking until the
    // line is there.
    QVERIFY2(pumpUntil([&] { return hub.standardError().contains(line); }), hub.standardError().constData());
    // The hub goes on: a second question gets a second answer, and it relays.
    hub.signal(SIGUSR1);
    // The first answer is still in the collected text, so the second one brings the count to 2.
    QVERIFY(pumpUntil([&] { return hub.standardError().count(line) == 2; }));
    if (clients > 0) {
        // The first client sends and the second must get the 10 bytes. This uses two elements, so
        // a row needs either no clients or at least two.
        QVERIFY(connected[0]->send("still here"));
        QVERIFY(connected[1]->waitForBytes(10));
    }
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QCOMPARE(hub.exitCode(), 0);
    // Counted once more after the exit: the two answers are the only such lines, so neither start
    // nor shut-down prints a count by itself.
    QCOMPARE(hub.standardError().count("clients connected"), 2);
}

void TestServiceStatus::notifiesReadyOnceListeningThenCountThenStopping()
{
    const QString path = dir_->filePath(QStringLiteral("notify"));
    NotifySocket manager(path.toLocal8Bit());
    QVERIFY(manager.bound());
    // The port is chosen beforehand so that READY=1 can be the only sign the test waits for; with
    // port 0 it would first have to read the number from the hub's output.
    const quint16 port = unusedFixedPort();
    QVERIFY(port != 0);
    QProcess hub;
    // A failed check returns early from the test; the guard then kills the hub and waits for its
    // end, so no process is left behind. After a normal run the state is NotRunning and it does
    // nothing.
    const auto stop = qScopeGuard([&hub] {
        if (hub.state() != QProcess::NotRunning) {
            hub.kill();
            hub.waitForFinished(5000);
        }
    });
    hub.setProcessEnvironment(withNotifySocket(path));
    hub.start(HubProcess::binary(), {"--headless", "--port", QString::number(port), "--bind", "127.0.0.1"});
    QVERIFY(hub.waitForStarted());
    QCOMPARE(manager.receive(10000).value_or("(nothing)"), QByteArray("READY=1\nSTATUS=0 clients connected"));
    // At READY=1 the port takes connections already: connect without delay.
    LoopbackClient first(port);
    QVERIFY(first.connected());
    LoopbackClient second(port);
    QVERIFY(second.connected());
    // A connection can be complete in the kernel before the hub has accepted it. Once both clients
    // have the relayed bytes, the hub is known to serve both.
    QVERIFY(second.send("sync"));
    QVERIFY(first.waitForBytes(4));
    QVERIFY(second.waitForBytes(4));
    // Both are in the list now; the next refresh carries the count.
    QVERIFY(manager.receiveUntil("STATUS=2 clients connected", 3 * HubStatus::kRefreshMs + 2000));
    ::kill(pid_t(hub.processId()), SIGTERM);
    // This must be the very next datagram: the status last sent was 2, and the closing of the
    // clients must not slip a lower count in before STOPPING=1.
    QCOMPARE(manager.receive().value_or("(nothing)"), QByteArray("STOPPING=1"));
    QVERIFY(first.waitForEof());
    // The loop that waited for the end of stream may have seen the exit
    // already, and waitForFinished() is false for a process that has ended.
    QVERIFY(hub.state() == QProcess::NotRunning || hub.waitForFinished(10000));
    QCOMPARE(hub.exitCode(), 0);
    // STOPPING=1 is the last word; nothing may follow it, not even a final count.
    QVERIFY(!manager.receive(100));
}

void TestServiceStatus::refusalsShowInTheSignalLineAndStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QStringList admission{"--port", "0", "--bind", "127.0.0.1", "--max-conns", "1", "--deny", "127.0.0.3"};
    QTest::newRow("headless") << QStringList{"--headless"} + admission;
    QTest::newRow("window") << admission; // offscreen, set by CTest
}

void TestServiceStatus::refusalsShowInTheSignalLineAndStatus()
{
    QFETCH(QStringList, arguments);
    const QString path = dir_->filePath(QStringLiteral("tally"));
    NotifySocket manager(path.toLocal8Bit());
    QVERIFY(manager.bound());
    HubProcess hub(arguments, withNotifySocket(path));
    QVERIFY(hub.port() != 0);
    QCOMPARE(manager.receive(10000).value_or("(nothing)"), QByteArray("READY=1\nSTATUS=0 clients connected"));
    // Takes the only place and has to be admitted before the next two connect, or one of them
    // could be let in.
    auto admitted = connectAll(hub.port(), 1);
    QCOMPARE(admitted.size(), std::size_t(1));
    // Over the total limit, then denied by rule (the rule is judged first).
    LoopbackClient overLimit(QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"), hub.port());
    LoopbackClient denied(QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.1"), hub.port());
    // Refused connections end in a reset, not just an end of stream, and each wait ends only when
    // the hub has dealt with that client.
    for (LoopbackClient *refused : {&overLimit, &denied}) {
        QVERIFY(refused->waitForEof());
        QVERIFY(refused->wasReset());
    }
    // The denied client came while the room was full too, yet it counts under "rule" only; judged
    // by the limit first, the line would read "max-conns 2". The signal's answer and the STATUS=
    // datagram carry this same text.
    const QByteArray line = "1 clients connected (refused: rule 1, max-conns 1)";
    hub.signal(SIGUSR1);
    QVERIFY2(pumpUntil([&] { return hub.standardError().contains("trelvana: " + line + "\n"); }),
             hub.standardError().constData());
    QVERIFY(manager.receiveUntil("STATUS=" + line, 3 * HubStatus::kRefreshMs + 2000));
    // The one admitted is still served.
    QVERIFY(admitted[0]->send("still here"));
    // The sender gets its own 10 bytes back, so the one admitted client is enough to show that
    // relaying still works.
    QVERIFY(admitted[0]->waitForBytes(10));
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QCOMPARE(hub.exitCode(), 0);
}

void TestServiceStatus::failedStartNeverNotifiesReady()
{
    HubProcess first;
    QVERIFY(first.port() != 0);
    const QString path = dir_->filePath(QStringLiteral("notify"));
    NotifySocket manager(path.toLocal8Bit());
    QVERIFY(manager.bound());
    // The second hub is given the first one's port, so it cannot bind and its start fails,
    // although its NOTIFY_SOCKET is valid and has a listener.
    HubProcess second({"--headless", "--port", QString::number(first.port()), "--bind", "127.0.0.1"},
                      withNotifySocket(path));
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    // Checked after the process has ended: it can send nothing more, so an empty socket now means
    // that READY=1 was never sent.
    QVERIFY(!manager.receive(100));
}

QTEST_GUILESS_MAIN(TestServiceStatus)
#include "tst_servicestatus.moc"
