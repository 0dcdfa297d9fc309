// GET /metrics against the built binary: what promtool, the Prometheus
// project's own checker, makes of it, values that move as the room does,
// what else the endpoint answers, and how many peers it holds at once.

#include "HubProcess.h"
#include "LoopbackClient.h"
#include "MetricsScrape.h"
#include "ProcessProbe.h"
#include "RequestListener.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

constexpr int kStepMs = 10000;

} // namespace

class TestMetrics : public QObject {
    Q_OBJECT
private slots:
    void promtoolTakesThem_data();
    void promtoolTakesThem();
    void valuesMoveWithTheRoom();
    void acceptedCountsOnlyTheAdmitted();
    void otherRequests_data();
    void otherRequests();
    void badAddressIsAUsageError();
    void idlePeersAreHeldAFewAtATime();

private:
    quint16 startHub(const QStringList &more = {}, bool window = false)
    {
        QStringList arguments{"--port", "0", "--bind", "127.0.0.1", "--metrics", "127.0.0.1:0"};
        if (!window)
            arguments.prepend("--headless");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (window)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        hub_ = std::make_unique<HubProcess>(arguments + more, environment);
        return hub_->announcedPort(QStringLiteral("metrics on http://"));
    }
    std::unique_ptr<HubProcess> hub_;
};

void TestMetrics::promtoolTakesThem_data()
{
    QTest::addColumn<bool>("window");
    QTest::newRow("headless") << false;
    QTest::newRow("the window") << true;
}

void TestMetrics::promtoolTakesThem()
{
    QFETCH(bool, window);
    const quint16 metrics = startHub({}, window);
    QVERIFY(metrics != 0);
    LoopbackClient client(hub_->port());
    QVERIFY(client.send("a line\n"));
    QVERIFY(client.waitUntil([&] { return client.received() == "a line\n"; }, kStepMs));
    const QByteArray text = scrapeMetrics(metrics);
    QVERIFY(text.contains("# TYPE trelvana_clients gauge\n"));
    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {"check", "metrics"});
    QVERIFY(promtool.waitForStarted(kStepMs));
    promtool.write(text);
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(kStepMs));
    QVERIFY2(promtool.exitCode() == 0, (promtool.readAllStandardOutput() + promtool.readAllStandardError()).constData());
}

void TestMetrics::valuesMoveWithTheRoom()
{
    const quint16 metrics = startHub({"--max-conns", "2"});
    QVERIFY(metrics != 0);
    QCOMPARE(metricValue(scrapeMetrics(metrics), "trelvana_clients"), 0.0);
    LoopbackClient first(hub_->port()), second(hub_->port());
    QVERIFY(first.send("12345\n"));
    QVERIFY(second.waitUntil([&] { return second.received() == "12345\n"; }, kStepMs));
    QVERIFY(first.send("%"));
    // Each client's bytes are counted by the thread that sends to it: both
    // have had the reply before the figures are read.
    for (LoopbackClient *client : {&first, &second})
        QVERIFY(client->waitUntil([&] { return client->received().endsWith("12345\n\r\n"); }, kStepMs));
    LoopbackClient third(hub_->port());
    QVERIFY(third.waitForEof(kStepMs) && third.wasReset());

    // A sending thread counts the bytes once its send has returned, which
    // may be after the peer has read them: the figure is asked for again
    // until it has come, and must then be exact.
    // The line to both, then the marker and the line with its CR LF to both.
    const double sentBytes = 2.0 * (6 + 15 + 8);
    QByteArray text;
    QVERIFY(QTest::qWaitFor([&] { return metricValue(text = scrapeMetrics(metrics), "trelvana_sent_bytes_total") >= sentBytes; },
                            kStepMs));
    QCOMPARE(metricValue(text, "trelvana_clients"), 2.0);
    QCOMPARE(metricValue(text, "trelvana_connections_accepted_total"), 2.0);
    QCOMPARE(metricValue(text, "trelvana_connections_refused_total{reason=\"max-conns\"}"), 1.0);
    QCOMPARE(metricValue(text, "trelvana_received_chunks_total"), 2.0);
    QCOMPARE(metricValue(text, "trelvana_received_bytes_total"), 7.0);
    QCOMPARE(metricValue(text, "trelvana_history_replies_total"), 1.0);
    QCOMPARE(metricValue(text, "trelvana_sent_chunks_total"), 4.0);
    QCOMPARE(metricValue(text, "trelvana_sent_bytes_total"), sentBytes);
    QVERIFY(metricValue(text, "trelvana_event_loop_busy_seconds_total") > 0);

    // A client that leaves keeps its bytes in the totals.
    first.closeNow();
    QVERIFY(QTest::qWaitFor([&] { return metricValue(scrapeMetrics(metrics), "trelvana_clients") == 1.0; }, kStepMs));
    QCOMPARE(metricValue(scrapeMetrics(metrics), "trelvana_received_bytes_total"), 7.0);
}

// Through the web door: a page fetched, a request refused, a probe gone and
// a request not yet whole are no admitted clients; a WebSocket that opens
// and a plain client are.
void TestMetrics::acceptedCountsOnlyTheAdmitted()
{
    const quint16 metrics = startHub({"--web-port", "0"});
    QVERIFY(metrics != 0);
    const quint16 web = hub_->announcedPort(QStringLiteral("listening for browsers on http://"));
    QVERIFY(web != 0);
    QVERIFY(exchangeOnce(web, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(exchangeOnce(web, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startsWith("HTTP/1.1 405 "));
    LoopbackClient probe(web);
    QVERIFY(probe.connected());
    probe.closeNow();
    LoopbackClient unfinished(web);
    QVERIFY(unfinished.send("GET /ws HTTP/1.1\r\n"));
    QByteArray text;
    QVERIFY(QTest::qWaitFor([&] { return metricValue(text = scrapeMetrics(metrics), "trelvana_clients") == 1.0; }, kStepMs));
    QCOMPARE(metricValue(text, "trelvana_connections_accepted_total"), 0.0);
    QCOMPARE(metricValue(text, "trelvana_connections_refused_total{reason=\"handshake\"}"), 1.0);

    LoopbackClient browser(web);
    QVERIFY(browser.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    QVERIFY(browser.waitUntil([&] { return browser.received().contains("\r\n\r\n"); }, kStepMs));
    QVERIFY(browser.received().startsWith("HTTP/1.1 101 "));
    LoopbackClient plain(hub_->port());
    QVERIFY(plain.connected());
    QVERIFY(QTest::qWaitFor([&] { return metricValue(text = scrapeMetrics(metrics), "trelvana_clients") == 3.0; }, kStepMs));
    QCOMPARE(metricValue(text, "trelvana_connections_accepted_total"), 2.0);
}

void TestMetrics::otherRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("another path") << QByteArray("GET / HTTP/1.1\r\nHost: m\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\nHost: m\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("not HTTP") << QByteArray("metrics please\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
}

void TestMetrics::otherRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    const quint16 metrics = startHub();
    QVERIFY(metrics != 0);
    QVERIFY(exchangeOnce(metrics, request).startsWith(statusLine + "\r\n"));
    // The endpoint is no door to the room.
    QCOMPARE(hub_->askStatus(), QByteArray("trelvana: 0 clients connected"));
}

void TestMetrics::badAddressIsAUsageError()
{
    for (const char *address : {"127.0.0.1", "localhost:9464", "::1:9464", "127.0.0.1:70000"}) {
        HubProcess hub({"--headless", "--port", "0", "--metrics", address});
        QVERIFY(hub.waitForExit());
        QCOMPARE(hub.exitCode(), 2);
        QVERIFY(hub.standardError().contains("--metrics wants ADDRESS:PORT"));
    }
}

// Peers that connect and say nothing are held at most kMaxPeers at a
// time; the others wait in the listen queue, a scrape behind them too,
// which is answered once they have gone.
void TestMetrics::idlePeersAreHeldAFewAtATime()
{
    const quint16 metrics = startHub();
    QVERIFY(metrics != 0);
    const ProcessProbe probe(hub_->pid());
    const int baseline = probe.descriptors();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 2 * RequestListener::kMaxPeers; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(metrics));
        QVERIFY(idle.back()->connected());
    }
    QTRY_COMPARE_WITH_TIMEOUT(probe.descriptors(), baseline + RequestListener::kMaxPeers, kStepMs);
    LoopbackClient asker(metrics);
    QVERIFY(asker.send("GET /metrics HTTP/1.1\r\nHost: monitor\r\n\r\n"));
    QTest::qWait(500);
    asker.poll();
    QCOMPARE(asker.received(), QByteArray());
    QCOMPARE(probe.descriptors(), baseline + RequestListener::kMaxPeers);
    idle.clear();
    QVERIFY(asker.waitForEof(kStepMs));
    QVERIFY(asker.received().startsWith("HTTP/1.1 200 OK\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.descriptors(), baseline, kStepMs);
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
