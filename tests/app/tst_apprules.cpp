// The program's rules: the application title, the error box's full stop,
// the last-chance report of a failed start, the command line, and the
// answered signals reaching the event loop by either delivery.

#include "ApplicationTitle.h"
#include "CommandLine.h"
#include "ErrorBox.h"
#include "ESocketError.h"
#include "ProcessSignals.h"
#include "StartupFailure.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <pthread.h>

class TestAppRules : public QObject {
    Q_OBJECT
private slots:
    void title_data();
    void title();
    void fullStop_data();
    void fullStop();
    void startupFailureText();
    void commandLine_data();
    void commandLine();
    void processSignal_data();
    void processSignal();
};

void TestAppRules::title_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/trelvana" << "trelvana";
    QTest::newRow("cut at the first full stop") << "/opt/TrelVana.Hub.bin" << "Trelvana";
    QTest::newRow("no directory") << "PROJECT1.EXE" << "Project1";
    QTest::newRow("directory with dots") << "/a.b/c.d/Hub" << "Hub";
    QTest::newRow("upper case, extension") << "C:/apps/TRELVANA.EXE" << "Trelvana";
    QTest::newRow("only the first letter keeps its case") << "./HubX" << "Hubx";
    QTest::newRow("non-ASCII") << QStringLiteral(u"/usr/bin/ŻÓŁW") << QStringLiteral(u"Żółw");
    QTest::newRow("dot file") << "/tmp/.hidden" << "";
}

void TestAppRules::title()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitle(path), title);
}

void TestAppRules::fullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Can't create new socket" << "Can't create new socket.";
    QTest::newRow("quote") << "on API 'bind'" << "on API 'bind'";
    QTest::newRow("closing bracket") << "out of bounds (3)" << "out of bounds (3)";
    QTest::newRow("already a full stop") << "done." << "done.";
    QTest::newRow("digit") << "error 5" << "error 5.";
    QTest::newRow("slash sorts after the stop") << "a/" << "a/.";
    QTest::newRow("hyphen sorts before the stop") << "a-" << "a-";
    QTest::newRow("non-ASCII last byte") << QStringLiteral(u"zażółć") << QStringLiteral(u"zażółć.");
    QTest::newRow("empty") << "" << "";
}

void TestAppRules::fullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(messageWithFullStop(message), shown);
}

void TestAppRules::startupFailureText()
{
    const ESocketError error = ESocketError::fromErrno(98, "bind");
    const QString text = ::startupFailureText(error, QStringLiteral("trelvana"));
    static const QRegularExpression form(QStringLiteral(
        "^Exception ESocketError in module trelvana at [0-9A-F]{8}\\.\n"
        "Windows socket error: Address already in use \\(98\\), on API 'bind'\\.$"));
    QVERIFY2(form.match(text).hasMatch(), qPrintable(text));
    // A message that already ends with a full stop gets no second one.
    QVERIFY(::startupFailureText(ESocketError("Stop."), QStringLiteral("m")).endsWith("\nStop."));
}

void TestAppRules::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    // "options headless port bind", then any admission settings; "text"; or
    // "error"
    QTest::addColumn<QString>("outcome");
    QTest::newRow("none keeps the original") << QStringList{} << "options 0 1024 0.0.0.0";
    QTest::newRow("all options") << QStringList{"--headless", "--port", "0", "--bind", "127.0.0.1"}
                                 << "options 1 0 127.0.0.1";
    QTest::newRow("equals form") << QStringList{"--port=4000"} << "options 0 4000 0.0.0.0";
    QTest::newRow("help") << QStringList{"--help"} << "text";
    QTest::newRow("version") << QStringList{"--version"} << "text";
    QTest::newRow("port not a number") << QStringList{"--port", "x"} << "error";
    QTest::newRow("port too large") << QStringList{"--port", "65536"} << "error";
    QTest::newRow("port negative") << QStringList{"--port", "-1"} << "error";
    QTest::newRow("IPv6 address") << QStringList{"--bind", "::1"} << "options 0 1024 ::1";
    QTest::newRow("IPv6 any address") << QStringList{"--bind", "::"} << "options 0 1024 ::";
    QTest::newRow("host name") << QStringList{"--bind", "localhost"} << "error";
    QTest::newRow("bind to a range") << QStringList{"--bind", "10.0.0.0/8"} << "error";
    QTest::newRow("bind with a zone") << QStringList{"--bind", "fe80::1%lo"} << "error";
    QTest::newRow("rules repeated, both families")
        << QStringList{"--allow", "127.0.0.2", "--allow=fd00::/8", "--deny", "10.0.0.0/8", "--allow", "::1"}
        << "options 0 1024 0.0.0.0 allow 3 deny 1";
    QTest::newRow("limits") << QStringList{"--max-conns", "5", "--max-per-address=2"}
                            << "options 0 1024 0.0.0.0 max-conns 5 max-per-address 2";
    QTest::newRow("largest limit") << QStringList{"--max-conns", "2147483647"}
                                   << "options 0 1024 0.0.0.0 max-conns 2147483647";
    QTest::newRow("limit 0") << QStringList{"--max-conns", "0"} << "error";
    QTest::newRow("per-address limit 0") << QStringList{"--max-per-address", "0"} << "error";
    QTest::newRow("limit negative") << QStringList{"--max-conns", "-1"} << "error";
    QTest::newRow("limit too large") << QStringList{"--max-per-address", "2147483648"} << "error";
    QTest::newRow("limit not a number") << QStringList{"--max-conns", "many"} << "error";
    QTest::newRow("limit missing") << QStringList{"--max-conns"} << "error";
    for (const char *spec : {"10.0.0.0/33", "::/129", "10.0.0.0/", "/8", "10.0.0.0/8/8", "10.0.0.0/-1",
                             "10.0.0.0/+8", "10.0.0.0/ 8", " 10.0.0.1", "10.0.0.0/0008", "1.2.3", "010.0.0.1",
                             "localhost", "", "fe80::1%lo", "[::1]", "::1/x"})
        QTest::addRow("allow '%s'", spec) << QStringList{"--allow", spec} << "error";
    QTest::newRow("deny, bad spec after a good one") << QStringList{"--deny", "::1", "--deny", "::1::"}
                                                      << "error";
    QTest::newRow("web endpoint") << QStringList{"--web-port", "8080"} << "options 0 1024 0.0.0.0 web 8080 origins 0";
    QTest::newRow("web origins") << QStringList{"--web-port", "0", "--web-origin", "https://chat.example",
                                                "--web-origin=http://10.0.0.5:8080"}
                                 << "options 0 1024 0.0.0.0 web 0 origins 2";
    QTest::newRow("web hosts, names and addresses")
        << QStringList{"--web-port", "0", "--web-host", "chat.example.org", "--web-host=203.0.113.5", "--web-host",
                       "2001:db8::1", "--web-host", "[2001:db8::2]"}
        << "options 0 1024 0.0.0.0 web 0 origins 0 host chat.example.org host 203.0.113.5 host [2001:db8::1] host "
           "[2001:db8::2]";
    QTest::newRow("web host without a web port") << QStringList{"--web-host", "chat.example"} << "error";
    for (const char *host : {"chat.example:8080", "[2001:db8::1]:80", "", "chat example", "http://chat.example",
                             "chat.example/", "[chat.example]", "fe80::1%lo", "b\u00fccher.example"})
        QTest::addRow("web host '%s'", host) << QStringList{"--web-port", "0", "--web-host", QString::fromUtf8(host)}
                                             << "error";
    QTest::newRow("page history") << QStringList{"--web-port", "0", "--page-history", "4096,10"}
                                  << "options 0 1024 0.0.0.0 web 0 origins 0 history 4096,10";
    QTest::newRow("page history kept empty") << QStringList{"--web-port", "0", "--page-history=0,0"}
                                             << "options 0 1024 0.0.0.0 web 0 origins 0 history 0,0";
    QTest::newRow("page history without a web port") << QStringList{"--page-history", "4096,10"} << "error";
    for (const char *bounds : {"4096", "4096,", ",10", "4096,10,1", "4k,10", "-1,10", "4096;10"})
        QTest::addRow("page history '%s'", bounds) << QStringList{"--web-port", "0", "--page-history", bounds}
                                                   << "error";
    QTest::newRow("web port too large") << QStringList{"--web-port", "65536"} << "error";
    QTest::newRow("web origin without a web port") << QStringList{"--web-origin", "https://chat.example"} << "error";
    for (const char *origin : {"https://chat.example/", "https://chat.example/page", "ftp://chat.example",
                               "chat.example", "https://user@chat.example", "https://chat.example?x", "https://"})
        QTest::newRow(qPrintable(QStringLiteral("web origin %1").arg(origin)))
            << QStringList{"--web-port", "0", "--web-origin", origin} << "error";
    // Rows that would read TLS files are the TLS tests'; these fail first.
    QTest::newRow("TLS port without its files") << QStringList{"--tls-port", "0"} << "error";
    QTest::newRow("TLS only without a TLS port") << QStringList{"--tls-only"} << "error";
    QTest::newRow("cluster") << QStringList{"--cluster", "nats://127.0.0.1:4222"}
                             << "options 0 1024 0.0.0.0 cluster trelvana nats://127.0.0.1:4222";
    QTest::newRow("cluster servers repeated and comma-separated")
        << QStringList{"--cluster", "nats://a:1,tls://b:2", "--cluster", "nats://c:3", "--room", "lobby-2_x"}
        << "options 0 1024 0.0.0.0 cluster lobby-2_x nats://a:1 tls://b:2 nats://c:3";
    QTest::newRow("cluster credentials kept, not shown")
        << QStringList{"--cluster", "nats://user:secret@127.0.0.1:4222"}
        << "options 0 1024 0.0.0.0 cluster trelvana nats://127.0.0.1:4222";
    QTest::newRow("cluster URL with a path") << QStringList{"--cluster", "nats://tok3n@host:4222/x"} << "error";
    QTest::newRow("cluster URL of another scheme") << QStringList{"--cluster", "http://host:4222"} << "error";
    QTest::newRow("cluster URL without a host") << QStringList{"--cluster", "nats://:4222"} << "error";
    QTest::newRow("cluster with no URL") << QStringList{"--cluster", ","} << "error";
    QTest::newRow("room with a dot") << QStringList{"--cluster", "nats://h:1", "--room", "a.b"} << "error";
    QTest::newRow("room too long") << QStringList{"--cluster", "nats://h:1", "--room", QString(65, u'r')} << "error";
    QTest::newRow("room without a cluster") << QStringList{"--room", "lobby"} << "error";
    QTest::newRow("cluster replicas")
        << QStringList{"--cluster", "nats://a:1,nats://b:2,nats://c:3", "--cluster-replicas", "3"}
        << "options 0 1024 0.0.0.0 cluster trelvana replicas 3 nats://a:1 nats://b:2 nats://c:3";
    QTest::newRow("cluster replicas, the most") << QStringList{"--cluster", "nats://a:1", "--cluster-replicas=5"}
                                                << "options 0 1024 0.0.0.0 cluster trelvana replicas 5 nats://a:1";
    for (const char *count : {"0", "6", "-1", "three", "", "3.0"})
        QTest::addRow("cluster replicas '%s'", count)
            << QStringList{"--cluster", "nats://a:1", "--cluster-replicas", count} << "error";
    QTest::newRow("cluster replicas without a cluster") << QStringList{"--cluster-replicas", "3"} << "error";
    QTest::newRow("cluster credentials without a cluster") << QStringList{"--cluster-creds", "/dev/null"} << "error";
    QTest::newRow("cluster credentials unreadable")
        << QStringList{"--cluster", "nats://h:1", "--cluster-creds", "/nonexistent/nats.creds"} << "error";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << "error";
    QTest::newRow("stray argument") << QStringList{"1024"} << "error";
    QTest::newRow("missing value") << QStringList{"--port"} << "error";
}

void TestAppRules::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, outcome);
    const CommandLine parsed = parseCommandLine(QStringList{"trelvana"} + arguments);
    if (const auto *options = std::get_if<HubOptions>(&parsed)) {
        QString shown = QStringLiteral("options %1 %2 %3")
                            .arg(int(options->headless))
                            .arg(options->server.port)
                            .arg(options->server.address);
        const AdmissionPolicy &admission = options->server.admission;
        if (!admission.allow.empty())
            shown += QStringLiteral(" allow %1").arg(admission.allow.size());
        if (!admission.deny.empty())
            shown += QStringLiteral(" deny %1").arg(admission.deny.size());
        if (admission.maxConnections)
            shown += QStringLiteral(" max-conns %1").arg(*admission.maxConnections);
        if (admission.maxPerAddress)
            shown += QStringLiteral(" max-per-address %1").arg(*admission.maxPerAddress);
        if (const auto &web = options->server.web) {
            shown += QStringLiteral(" web %1 origins %2").arg(web->port).arg(web->origins.size());
            for (const QByteArray &host : web->hosts)
                shown += QStringLiteral(" host ") + QString::fromLatin1(host);
            if (web->history.bytes != PageHistory::Bounds{}.bytes || web->history.chunks != PageHistory::Bounds{}.chunks)
                shown += QStringLiteral(" history %1,%2").arg(web->history.bytes).arg(web->history.chunks);
        }
        if (const auto &cluster = options->cluster) {
            shown += QStringLiteral(" cluster ") + QString::fromLatin1(cluster->room);
            if (cluster->replicas != 1)
                shown += QStringLiteral(" replicas %1").arg(cluster->replicas);
            for (const QByteArray &url : cluster->servers)
                shown += u' ' + QString::fromUtf8(shownNatsUrl(url));
            // What the hub connects with keeps what the user gave.
            QVERIFY(arguments.join(u' ').contains(QString::fromUtf8(cluster->servers.front())));
        }
        QCOMPARE(shown, outcome);
    } else if (const auto *text = std::get_if<ShowText>(&parsed)) {
        QCOMPARE(QStringLiteral("text"), outcome);
        QVERIFY(text->text.endsWith(u'\n'));
        if (arguments == QStringList{"--version"})
            QCOMPARE(text->text, QStringLiteral("trelvana " TRELVANA_PROJECT_VERSION "\n"));
    } else {
        QCOMPARE(QStringLiteral("error"), outcome);
        const QString message = std::get<UsageError>(parsed).message;
        QVERIFY(!message.isEmpty() && !message.contains(u'\n'));
        // A URL's user information is a secret: never quoted back.
        QVERIFY2(!message.contains(u"tok3n"), qPrintable(message));
    }
}

void TestAppRules::processSignal_data()
{
    QTest::addColumn<int>("delivery");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("shutdown"); // else the count is asked for
    for (const auto &[name, delivery] : {std::pair{"signalfd", ProcessSignals::Delivery::SignalFd},
                                         std::pair{"handler", ProcessSignals::Delivery::Handler}}) {
        QTest::addRow("%s SIGTERM", name) << int(delivery) << int(SIGTERM) << true;
        QTest::addRow("%s SIGINT", name) << int(delivery) << int(SIGINT) << true;
        QTest::addRow("%s SIGUSR1", name) << int(delivery) << int(SIGUSR1) << false;
    }
}

void TestAppRules::processSignal()
{
    QFETCH(int, delivery);
    QFETCH(int, signal);
    QFETCH(bool, shutdown);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    // Blocked first, as main does, so the handler is reached only if it
    // unblocks the signal. Sent to this thread alone: QtTest's watchdog thread
    // does not block it and would take a signal sent to the whole process.
    ProcessSignals::block();
    {
        ProcessSignals answered{ProcessSignals::Delivery(delivery)};
        QCOMPARE(int(answered.delivery()), delivery);
        QSignalSpy shutdownRequested(&answered, &ProcessSignals::shutdownRequested);
        QSignalSpy countRequested(&answered, &ProcessSignals::countRequested);
        QCOMPARE(pthread_kill(pthread_self(), signal), 0);
        QTRY_COMPARE(shutdownRequested.count() + countRequested.count(), 1);
        // A second one after the first was read is answered again.
        QCOMPARE(pthread_kill(pthread_self(), signal), 0);
        QTRY_COMPARE(shutdownRequested.count() + countRequested.count(), 2);
        QCOMPARE(shutdownRequested.count(), shutdown ? 2 : 0);
    }
    struct sigaction after {};
    sigaction(signal, nullptr, &after);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    QVERIFY(after.sa_handler == before.sa_handler);
    QCOMPARE(after.sa_flags, before.sa_flags);
}

QTEST_GUILESS_MAIN(TestAppRules)
#include "tst_apprules.moc"
