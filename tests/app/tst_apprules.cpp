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
    QTest::addColumn<QString>("outcome"); // "options headless port bind", "text", or "error"
    QTest::newRow("none keeps the original") << QStringList{} << "options 0 1024 0.0.0.0";
    QTest::newRow("all options") << QStringList{"--headless", "--port", "0", "--bind", "127.0.0.1"}
                                 << "options 1 0 127.0.0.1";
    QTest::newRow("equals form") << QStringList{"--port=4000"} << "options 0 4000 0.0.0.0";
    QTest::newRow("help") << QStringList{"--help"} << "text";
    QTest::newRow("version") << QStringList{"--version"} << "text";
    QTest::newRow("port not a number") << QStringList{"--port", "x"} << "error";
    QTest::newRow("port too large") << QStringList{"--port", "65536"} << "error";
    QTest::newRow("port negative") << QStringList{"--port", "-1"} << "error";
    QTest::newRow("IPv6 address") << QStringList{"--bind", "::1"} << "error";
    QTest::newRow("host name") << QStringList{"--bind", "localhost"} << "error";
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
        QCOMPARE(QStringLiteral("options %1 %2 %3")
                     .arg(int(options->headless))
                     .arg(options->port)
                     .arg(options->bindAddress),
                 outcome);
    } else if (const auto *text = std::get_if<ShowText>(&parsed)) {
        QCOMPARE(QStringLiteral("text"), outcome);
        QVERIFY(text->text.endsWith(u'\n'));
        if (arguments == QStringList{"--version"})
            QCOMPARE(text->text, QStringLiteral("trelvana " TRELVANA_PROJECT_VERSION "\n"));
    } else {
        QCOMPARE(QStringLiteral("error"), outcome);
        const QString message = std::get<UsageError>(parsed).message;
        QVERIFY(!message.isEmpty() && !message.contains(u'\n'));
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
