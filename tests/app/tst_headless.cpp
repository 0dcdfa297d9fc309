// The binary end to end, headless, on a free loopback port: relay and
// history between processes, start-up failures, shut-down by signal (also
// while the window's start-up error box is up), and the command line's exits.

#include "HubProcess.h"
#include "LoopbackClient.h"

#include <QTest>

// Starts the built program as a child process and judges it by what shows outside: bytes reaching
// loopback clients, text on standard error, and the exit code. Most tests first wait for the port
// the child reports, then connect clients to it, act, and end the hub with a signal. The class has
// no members, so tests share nothing and each starts its own processes. Qt Test runs a slot ending
// in _data before its namesake, which then runs once per row. A failed QVERIFY or QCOMPARE returns
// from the test at once, so later lines may rely on the earlier checks.
class TestHeadless : public QObject {
    Q_OBJECT
private slots:
    void relaysAndAnswersHistory();
    void portInUseEndsStartWithTheLastChanceText();
    void signalClosesClientsAndExitsCleanly_data();
    void signalClosesClientsAndExitsCleanly();
    void signalAnswersStartupErrorBoxWithFailure_data();
    void signalAnswersStartupErrorBoxWithFailure();
    void withoutDisplayRunsHeadless();
    void listensOnIPv6_data();
    void listensOnIPv6();
    void commandLineExits_data();
    void commandLineExits();
};

void TestHeadless::relaysAndAnswersHistory()
{
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    auto clients = connectAll(hub.port(), 2);
    QCOMPARE(clients.size(), std::size_t(2));
    LoopbackClient &a = *clients[0];
    LoopbackClient &b = *clients[1];
    QVERIFY(a.send("ping"));
    // Both sides must have "ping" before the next send. TCP keeps no message boundaries, so two
    // sends in a row could reach the hub as one piece and give one history line instead of two.
    QVERIFY(b.waitForBytes(4));
    QVERIFY(a.waitForBytes(4));
    // The explicit length of 8 (2 + NUL + 5) keeps the bytes after the NUL; without it the literal
    // would end at "hi".
    QVERIFY(a.send(QByteArray("hi\0there", 8)));
    QVERIFY(b.waitForBytes(8));
    QVERIFY(b.send("%"));
    // The relayed copy carries no CR LF, so this 10-byte ending can only come from the history
    // reply and marks its end.
    QVERIFY(a.waitUntil([&] { return a.received().endsWith(QByteArray("hi\0there\r\n", 10)); }));
    QVERIFY(b.waitUntil([&] { return b.received().endsWith(QByteArray("hi\0there\r\n", 10)); }));
    QCOMPARE(a.received(), b.received());
    // The relayed pieces come first, exactly as sent and joined: 4 bytes, then 8. The reply
    // follows: a marker line, then each piece closed by CR LF. The "%" that asked for it appears
    // nowhere, so it is neither relayed nor kept.
    QCOMPARE(a.received(), "ping" + QByteArray("hi\0there", 8) + "00000000000000@sync\r\nping\r\n"
                               + QByteArray("hi\0there\r\n", 10));
    // One line for the whole run: relaying and answering history write nothing to standard error.
    QVERIFY(hub.standardError().count('\n') == 1);
}

void TestHeadless::portInUseEndsStartWithTheLastChanceText()
{
    HubProcess first;
    QVERIFY(first.port() != 0);
    HubProcess second({"--headless", "--port", QString::number(first.port()), "--bind", "127.0.0.1"});
    QVERIFY(second.waitForExit());
    // A start that fails gives 1; a command line that cannot be read gives 2, as
    // commandLineExits() checks.
    QCOMPARE(second.exitCode(), 1);
    // The address differs from run to run, so any 8 upper-case hex digits will do. The rest is
    // fixed, and the anchors allow no other output before or after it. 98 is EADDRINUSE on Linux.
    static const QRegularExpression text(QStringLiteral(
        "^Exception ESocketError in module trelvana at [0-9A-F]{8}\\.\n"
        "Windows socket error: Address already in use \\(98\\), on API 'bind'\\.\n$"));
    const QString error = QString::fromUtf8(second.standardError());
    QVERIFY2(text.match(error).hasMatch(), qPrintable(error));
}

void TestHeadless::signalClosesClientsAndExitsCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestHeadless::signalClosesClientsAndExitsCleanly()
{
    QFETCH(int, signal);
    HubProcess hub;
    QVERIFY(hub.port() != 0);
    auto clients = connectAll(hub.port(), 3);
    QCOMPARE(clients.size(), std::size_t(3));
    hub.signal(signal);
    for (auto &client : clients)
        QVERIFY(client->waitForEof());
    QVERIFY(hub.waitForExit());
    // A signal to a running hub is an ordinary end, hence 0; the same signal during a failed start
    // gives 1.
    QCOMPARE(hub.exitCode(), 0);
}

void TestHeadless::signalAnswersStartupErrorBoxWithFailure_data()
{
    // Called directly, this adds its column and rows to the current test's own table, so both
    // tests cover the same signals.
    signalClosesClientsAndExitsCleanly_data();
}

void TestHeadless::signalAnswersStartupErrorBoxWithFailure()
{
    QFETCH(int, signal);
    HubProcess first;
    QVERIFY(first.port() != 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without --headless the program opens its window; the offscreen platform lets it do so on a
    // machine with no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(HubProcess::binary(), {"--port", QString::number(first.port()), "--bind", "127.0.0.1"});
    QVERIFY(window.waitForStarted());
    // The box gives no outward sign; a second after start it is up, or the
    // start did not fail the way this test needs, and it waits for an answer.
    const bool waiting = !window.waitForFinished(1000);
    // waitForFinished() is false when its time runs out, so "waiting" means the process is still
    // alive. If it has ended already, its standard error becomes the failure message.
    QVERIFY2(waiting, window.readAllStandardError().constData());
    ::kill(pid_t(window.processId()), signal);
    QVERIFY(window.waitForFinished(5000));
    // QProcess reports CrashExit for a process killed by a signal. NormalExit therefore shows that
    // the program took the signal itself and left with its own code.
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 1);
}

void TestHeadless::withoutDisplayRunsHeadless()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well: an inherited "offscreen" would give the program a working
    // platform without any display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    HubProcess hub({"--port", "0", "--bind", "127.0.0.1"}, environment);
    QVERIFY(hub.port() != 0);
    // Without trimmed() the final line break would leave an empty third element, and the count of
    // 2 would not hold.
    const QList<QByteArray> lines = hub.standardError().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains("running headless"));
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QCOMPARE(hub.exitCode(), 0);
}

void TestHeadless::listensOnIPv6_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QStringList>("clients"); // source addresses, each to its own family's loopback
    QTest::newRow("IPv6 loopback") << "::1" << QStringList{"::1"};
    // The IPv4 client of this row connects to the same "::" socket as the IPv6 one.
    QTest::newRow("dual-stack any address") << "::" << QStringList{"::1", "127.0.0.1"};
}

void TestHeadless::listensOnIPv6()
{
    QFETCH(QString, bind);
    QFETCH(QStringList, clients);
    if (!loopbackHasIPv6())
        QSKIP("this machine's loopback has no IPv6 (binding ::1 fails)");
    HubProcess hub({"--headless", "--port", "0", "--bind", bind});
    QVERIFY2(hub.port() != 0, hub.standardError().constData());
    QVERIFY(hub.standardError().contains("listening on [" + bind.toLatin1() + "]:"));
    std::vector<std::unique_ptr<LoopbackClient>> connected;
    for (const QString &source : clients) {
        // Only IPv6 addresses contain a colon, so this picks the loopback of the source's own
        // family.
        const QString destination = source.contains(u':') ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
        connected.push_back(std::make_unique<LoopbackClient>(source, destination, hub.port()));
        QVERIFY(connected.back()->connected());
    }
    // The last client sends and all must receive. In the dual-stack row that is the IPv4 client
    // reaching the IPv6 one, which shows one room for both families. Each row needs at least one
    // source, or back() has no element.
    QVERIFY(connected.back()->send("both"));
    for (auto &client : connected)
        QVERIFY(client->waitForBytes(4));
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QCOMPARE(hub.exitCode(), 0);
}

void TestHeadless::commandLineExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("help") << QStringList{"--help"} << 0;
    QTest::newRow("version") << QStringList{"--version"} << 0;
    QTest::newRow("bad port") << QStringList{"--headless", "--port", "http"} << 2;
    QTest::newRow("bad address") << QStringList{"--headless", "--bind", "999.1.1.1"} << 2;
    QTest::newRow("unknown option") << QStringList{"--headless", "--frobnicate"} << 2;
    // An IPv4 prefix has at most 32 bits, so 33 is out of range.
    QTest::newRow("bad allow range") << QStringList{"--headless", "--allow", "10.0.0.0/33"} << 2;
    QTest::newRow("bad deny address") << QStringList{"--headless", "--deny", "10.0.0"} << 2;
    QTest::newRow("limit of 0") << QStringList{"--headless", "--max-conns", "0"} << 2;
    QTest::newRow("per-address limit not a number") << QStringList{"--headless", "--max-per-address", "x"} << 2;
}

void TestHeadless::commandLineExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QProcess process;
    process.start(HubProcess::binary(), arguments);
    // Arguments accepted by mistake would leave a hub running; the wait then times out and the
    // test fails.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    if (exitCode == 2) {
        // A usage error is a single line on standard error with standard output left empty; help
        // and version write to standard output instead.
        QCOMPARE(process.readAllStandardError().count('\n'), 1);
        QVERIFY(process.readAllStandardOutput().isEmpty());
    } else {
        QVERIFY(!process.readAllStandardOutput().isEmpty());
    }
}

// The test process itself is a plain QCoreApplication and needs no display; only its children may
// open a window.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
