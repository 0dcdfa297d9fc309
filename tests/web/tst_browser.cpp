// The page in Chromium through Selenium (browser.py) against the built
// binary: two pages and a terminal client in one room, how each chunk shows
// (line breaks, runs of bytes that are not text, a long chunk shortened, a
// flood of control bytes in a few elements), the history on the page, what
// the field and the log say to assistive technology, and the pages
// reconnecting by themselves after the hub is started again; and a rebinding
// name turned away.

#include "HubProcess.h"

#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

constexpr int kStepMs = 10000;

quint16 webPortOf(HubProcess &hub)
{
    return hub.announcedPort(QStringLiteral("listening for browsers on http://"));
}

QStringList hubArguments(quint16 port, quint16 web)
{
    return {"--headless", "--bind", "127.0.0.1", "--port", QString::number(port), "--web-port", QString::number(web)};
}

} // namespace

class TestBrowser : public QObject {
    Q_OBJECT
private slots:
    void pagesAndATerminalShareTheRoom();
    void rebindingNameIsTurnedAway();
};

void TestBrowser::pagesAndATerminalShareTheRoom()
{
    auto hub = std::make_unique<HubProcess>(hubArguments(0, 0));
    const quint16 port = hub->port();
    const quint16 web = webPortOf(*hub);
    QVERIFY(port != 0 && web != 0);

    QProcess browser;
    QStringList arguments{QStringLiteral(TRELVANA_WEB_TESTS "/browser.py"), QString::number(port), QString::number(web)};
    // TRELVANA_SCREENSHOT: where the page's picture goes (scripts/screenshot.sh).
    if (const QString shot = qEnvironmentVariable("TRELVANA_SCREENSHOT"); !shot.isEmpty())
        arguments << shot;
    browser.start(QStringLiteral("/usr/bin/python3"), arguments);
    QVERIFY(browser.waitForStarted(kStepMs));
    // QVERIFY2 reads its message whether or not the check fails: all the
    // browser's stderr is kept for the end.
    QByteArray errors;
    const auto stderrText = [&] {
        errors += browser.readAllStandardError();
        return errors.constData();
    };
    const auto said = [&](const QByteArray &line) {
        return QTest::qWaitFor(
            [&] {
                browser.waitForReadyRead(20);
                return browser.canReadLine() || browser.state() == QProcess::NotRunning;
            },
            90000)
            && browser.readLine() == line + "\n";
    };
    QVERIFY2(said("stop"), stderrText());

    // The same ports again: the pages were told to go (the hub's close),
    // and come back on their own.
    hub->signal(SIGTERM);
    QVERIFY(hub->waitForExit());
    browser.write("stopped\n");
    QVERIFY2(said("start"), stderrText());
    hub = std::make_unique<HubProcess>(hubArguments(port, web));
    QCOMPARE(hub->port(), port);
    browser.write("started\n");
    QVERIFY2(said("ok"), stderrText());
    QVERIFY(browser.waitForFinished(kStepMs));
    QCOMPARE(browser.exitCode(), 0);
    // What the browser measured, such as how soon the flood showed.
    stderrText();
    qInfo().noquote() << errors.trimmed();
}

// Chromium resolves a name the hub was never told of to 127.0.0.1, as a
// rebinding name does once switched: neither the page nor, from a script
// of that origin, the WebSocket is had, and nobody joins.
void TestBrowser::rebindingNameIsTurnedAway()
{
    HubProcess hub(hubArguments(0, 0));
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    QProcess browser;
    browser.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(TRELVANA_WEB_TESTS "/rebinding.py"), QString::number(web), "rebound.example"});
    QVERIFY(browser.waitForFinished(90000));
    QVERIFY2(browser.exitCode() == 0, browser.readAllStandardError().constData());
    QCOMPARE(browser.readAllStandardOutput(), QByteArray("page misdirected request\nwebsocket refused\n"));
    const QByteArray status = hub.askStatus();
    QVERIFY2(status.startsWith("trelvana: 0 clients connected (refused: handshake "), status.constData());
}

QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
