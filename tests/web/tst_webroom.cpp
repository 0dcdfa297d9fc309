// The web endpoint against the built binary: WebSocket clients of a real
// client library (python3-websockets) and raw ones that break the protocol
// (wsclients.py), beside plain clients in one room; the page and the errors
// over HTTP; the Origin rule; closes the peer can read; what peers make the
// hub hold; a slow WebSocket reader, a stalled one, and one that never
// answers a ping.

#include "HubProcess.h"
#include "LoopbackClient.h"
#include "Payloads.h"
#include "PeerSet.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kStepMs = 10000;

// Debian's own interpreter, where python3-websockets is installed.
const QString kPython = QStringLiteral("/usr/bin/python3");

QString script()
{
    return QStringLiteral(TRELVANA_WEB_TESTS "/wsclients.py");
}

// What one run of a client printed, its lines; empty if it did not end.
QList<QByteArray> run(const QStringList &arguments, int timeoutMs = 30000)
{
    QProcess client;
    client.start(kPython, QStringList{script()} + arguments);
    if (!client.waitForFinished(timeoutMs) || client.exitCode() != 0) {
        qWarning("wsclients.py %s: %s", qPrintable(arguments.join(u' ')), client.readAllStandardError().constData());
        return {};
    }
    return client.readAllStandardOutput().trimmed().split('\n');
}

quint16 webPortOf(HubProcess &hub, bool secure = false)
{
    return hub.announcedPort(secure ? QStringLiteral("listening for browsers on https://")
                                    : QStringLiteral("listening for browsers on http://"));
}

// The TLS options with a certificate made in `dir`; empty if openssl failed.
QStringList tlsOptions(const QTemporaryDir &dir)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("key.pem"), "-out",
                   dir.filePath("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
    if (!openssl.waitForFinished(kStepMs) || openssl.exitCode() != 0)
        return {};
    return {"--tls-port", "0", "--tls-cert", dir.filePath("cert.pem"), "--tls-key", dir.filePath("key.pem")};
}

// What `wsclients.py room` sees of the room it shares with a plain client.
QList<QByteArray> roomTranscript()
{
    const QByteArray history = "00000000000000@hello from ws\n\r\nfragmented\n\r\nbytes that are text\n\r\n"
                               "\xff\xfenot text\n\r\n";
    return {
        "text " + QByteArray("hello from ws\n").toHex(),
        "text " + QByteArray("fragmented\n").toHex(),
        "text " + QByteArray("bytes that are text\n").toHex(),
        "binary " + QByteArray("\xff\xfenot text\n").toHex(),
        "binary " + history.toHex(),
        "same True",
        "pong",
    };
}

} // namespace

class TestWebRoom : public QObject {
    Q_OBJECT
private slots:
    void webSocketAndPlainClientsShareTheRoom_data();
    void webSocketAndPlainClientsShareTheRoom();
    void pageAndErrorsOverHttp_data();
    void pageAndErrorsOverHttp();
    void breachClosesWithItsCode_data();
    void breachClosesWithItsCode();
    void originIsChecked_data();
    void originIsChecked();
    void hostIsChecked_data();
    void hostIsChecked();
    void unfinishedRequestIsResetAtTheLimit();
    void probesFreeTheirPlacesAtOnce_data();
    void probesFreeTheirPlacesAtOnce();
    void openProbeHoldsAPlaceWhileOpen();
    void oversizedFragmentedMessageIsRefusedReadably_data();
    void oversizedFragmentedMessageIsRefusedReadably();
    void errorAnswerLingersWhileTheRequestArrives();
    void onlyTheLatestPingIsAnsweredWhileOutputWaits();
    void unfinishedMessagesAreInTheBudget();
    void slowReaderGetsEveryByteAStalledOneIsCut();
    void peerThatNeverAnswersAPingIsClosed();
    void runsOfShortChunksArriveAsWholeMessagesInOrder_data();
    void runsOfShortChunksArriveAsWholeMessagesInOrder();

private:
    static QStringList hubArguments(const QStringList &more = {})
    {
        return QStringList{"--headless", "--port", "0", "--bind", "127.0.0.1", "--web-port", "0"} + more;
    }
};

// Text, fragmented text and binary that is text from the WebSocket client,
// bytes that are not text from the plain one, then a history request: the
// WebSocket client hears each chunk as one message (text when it is UTF-8,
// binary otherwise) and, put together, what the plain client hears.
void TestWebRoom::webSocketAndPlainClientsShareTheRoom_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("ws") << false;
    QTest::newRow("wss, with the TLS options") << true;
}

void TestWebRoom::webSocketAndPlainClientsShareTheRoom()
{
    QFETCH(bool, secure);
    QTemporaryDir dir;
    const QStringList tls = secure ? tlsOptions(dir) : QStringList{};
    QVERIFY(secure == !tls.isEmpty());
    HubProcess hub(hubArguments(tls));
    QVERIFY(hub.port() != 0);
    const quint16 web = webPortOf(hub, secure);
    QVERIFY(web != 0);
    QCOMPARE(run({secure ? "secure-room" : "room", QString::number(hub.port()), QString::number(web)}),
             roomTranscript());
    // Both have gone, and nothing was refused or cut.
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected"));
}

void TestWebRoom::pageAndErrorsOverHttp_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("refused"); // counted as a refused handshake
    QTest::newRow("the page") << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") << QByteArray("HTTP/1.1 200 OK")
                              << QByteArray("text/html; charset=utf-8") << false;
    QTest::newRow("its script") << QByteArray("GET /trelvana.js HTTP/1.1\r\nHost: localhost\r\n\r\n")
                                << QByteArray("HTTP/1.1 200 OK") << QByteArray("text/javascript; charset=utf-8")
                                << false;
    QTest::newRow("its style") << QByteArray("GET /trelvana.css HTTP/1.1\r\nHost: localhost\r\n\r\n")
                               << QByteArray("HTTP/1.1 200 OK") << QByteArray("text/css; charset=utf-8") << false;
    QTest::newRow("no such page") << QByteArray("GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("text/plain; charset=utf-8")
                                  << false;
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed")
                          << QByteArray("text/plain; charset=utf-8") << true;
    QTest::newRow("the page for a name the hub was not told")
        << QByteArray("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n") << QByteArray("HTTP/1.1 421 Misdirected Request")
        << QByteArray("text/plain; charset=utf-8") << true;
    QTest::newRow("not HTTP at all") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                                     << QByteArray("text/plain; charset=utf-8") << true;
}

// Each answer is whole, says its length and closes the connection; the page
// comes with the policy that lets it reach only the hub. A page or a 404 is
// no refusal; a request that will not do is.
void TestWebRoom::pageAndErrorsOverHttp()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, refused);
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    const QByteArray answer = exchangeOnce(web, request);
    QVERIFY2(answer.startsWith(statusLine + "\r\n"), answer.left(200).constData());
    QVERIFY(answer.contains("\r\nContent-Type: " + contentType + "\r\n"));
    const qsizetype bodyAt = answer.indexOf("\r\n\r\n") + 4;
    QVERIFY(answer.contains("\r\nContent-Length: " + QByteArray::number(answer.size() - bodyAt) + "\r\n"));
    QVERIFY(answer.contains("\r\nConnection: close\r\n"));
    if (statusLine.endsWith("200 OK")) {
        QVERIFY(answer.contains("\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self';"));
        QVERIFY(answer.size() - bodyAt > 100);
    }
    QCOMPARE_STATUS(hub, refused ? QByteArray("trelvana: 0 clients connected (refused: handshake 1)")
                                      : QByteArray("trelvana: 0 clients connected"));
}

void TestWebRoom::breachClosesWithItsCode_data()
{
    QTest::addColumn<QString>("breach");
    QTest::addColumn<int>("code");
    for (const char *protocolError : {"unmasked", "reserved bit", "unknown opcode", "continuation first",
                                      "text inside a fragmented message", "long ping", "fragmented ping",
                                      "close with 1005", "close with a one-byte payload"})
        QTest::newRow(protocolError) << protocolError << 1002;
    QTest::newRow("not UTF-8") << "not UTF-8" << 1007;
    QTest::newRow("close with a reason not UTF-8") << "close with a reason not UTF-8" << 1007;
    QTest::newRow("UTF-8 split across fragments, then bad") << "UTF-8 split across fragments, then bad" << 1007;
    QTest::newRow("over 1 MiB") << "over 1 MiB" << 1009;
    QTest::newRow("over 1 MiB in fragments") << "over 1 MiB in fragments" << 1009;
}

// The hub's close frame carries the code, nothing of the breach reaches the
// room, and the connection ends.
void TestWebRoom::breachClosesWithItsCode()
{
    QFETCH(QString, breach);
    QFETCH(int, code);
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    LoopbackClient plain(hub.port());
    QVERIFY(plain.connected());
    const QList<QByteArray> seen = run({"breach", QString::number(web), breach});
    QCOMPARE(seen, QList<QByteArray>{"status 101 close " + QByteArray::number(code) + " data frames 0 ended True"});
    QVERIFY(!plain.waitUntil([&] { return !plain.received().isEmpty(); }, 300));
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected"));
}

void TestWebRoom::originIsChecked_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("origin"); // %1: the web port
    QTest::addColumn<int>("status");
    QTest::newRow("no Origin: no browser") << QStringList{} << "" << 101;
    QTest::newRow("the page's own") << QStringList{} << "http://127.0.0.1:%1" << 101;
    QTest::newRow("the page's own, host in upper case") << QStringList{} << "HTTP://127.0.0.1:%1" << 101;
    QTest::newRow("another site") << QStringList{} << "http://evil.example" << 403;
    QTest::newRow("the own host on another port") << QStringList{} << "http://127.0.0.1:1" << 403;
    QTest::newRow("https for a plain page") << QStringList{} << "https://127.0.0.1:%1" << 403;
    QTest::newRow("an origin allowed") << QStringList{"--web-origin", "https://chat.example"}
                                       << "https://chat.example" << 101;
    QTest::newRow("another beside the allowed") << QStringList{"--web-origin", "https://chat.example"}
                                                << "https://chat.example.evil" << 403;
}

// A page of another site must not open the hub's WebSocket with its
// visitor's browser (cross-site WebSocket hijacking).
void TestWebRoom::originIsChecked()
{
    QFETCH(QStringList, options);
    QFETCH(QString, origin);
    QFETCH(int, status);
    HubProcess hub(hubArguments(options));
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    const QString sent = origin.contains(u"%1") ? origin.arg(web) : origin;
    QCOMPARE(run({"origin", QString::number(web), sent}), QList<QByteArray>{"status " + QByteArray::number(status)});
    if (status == 403)
        QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected (refused: handshake 1)"));
}

void TestWebRoom::hostIsChecked_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("host");   // %1: the web port
    QTest::addColumn<QString>("origin"); // %1: the web port
    QTest::addColumn<int>("status");
    QTest::newRow("a rebinding name, the page's own origin")
        << QStringList{} << "evil.example:%1" << "http://evil.example:%1" << 421;
    QTest::newRow("a rebinding name, no Origin") << QStringList{} << "evil.example:%1" << "" << 421;
    QTest::newRow("localhost") << QStringList{} << "localhost:%1" << "http://localhost:%1" << 101;
    QTest::newRow("IPv6 loopback") << QStringList{} << "[::1]:%1" << "http://[::1]:%1" << 101;
    QTest::newRow("a name given") << QStringList{"--web-host", "chat.example"} << "chat.example:%1"
                                  << "http://chat.example:%1" << 101;
    QTest::newRow("a name given, without the door's port (a proxy's)")
        << QStringList{"--web-host", "chat.example"} << "chat.example" << "http://chat.example" << 101;
    QTest::newRow("beside a name given") << QStringList{"--web-host", "chat.example"} << "evil.example:%1"
                                         << "http://evil.example:%1" << 421;
    QTest::newRow("the host of an origin let in") << QStringList{"--web-origin", "https://chat.example"}
                                                  << "chat.example" << "https://chat.example" << 101;
    QTest::newRow("an empty Host") << QStringList{} << "" << "" << 400;
}

// A page on a name that the attacker points at this machine (DNS
// rebinding) names that name in Host and in Origin, so the Origin rule
// alone would take it for the hub's own page: a Host the hub was not told
// it has is refused before anything else, and counted.
void TestWebRoom::hostIsChecked()
{
    QFETCH(QStringList, options);
    QFETCH(QString, host);
    QFETCH(QString, origin);
    QFETCH(int, status);
    HubProcess hub(hubArguments(options));
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    const auto withPort = [&](const QString &text) { return text.contains(u"%1") ? text.arg(web) : text; };
    QCOMPARE(run({"host", QString::number(web), withPort(host), withPort(origin)}),
             QList<QByteArray>{"status " + QByteArray::number(status)});
    QCOMPARE_STATUS(hub, status == 101 ? QByteArray("trelvana: 0 clients connected")
                                       : QByteArray("trelvana: 0 clients connected (refused: handshake 1)"));
}

// A request that never ends holds a place like a TLS handshake that never
// does: until the same limit, then it is reset and counted. The room talks
// meanwhile, and what it relays waits for the request's end: that is no
// stalled reader, and the limit, not the stall rule, ends it.
void TestWebRoom::unfinishedRequestIsResetAtTheLimit()
{
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    LoopbackClient talker(hub.port());
    QVERIFY(talker.connected());
    LoopbackClient slow(web);
    QElapsedTimer since;
    since.start();
    QVERIFY(slow.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    QTest::qWait(1000);
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected"));
    QVERIFY(slow.waitUntil(
        [&] {
            talker.send("a line\n");
            talker.take();
            QTest::qWait(50);
            return slow.eof();
        },
        15000));
    QVERIFY2(since.elapsed() >= 9500, QByteArray::number(since.elapsed()).constData());
    QVERIFY(slow.wasReset());
    QVERIFY(slow.received().isEmpty());
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected (refused: handshake 1)"));
}

void TestWebRoom::probesFreeTheirPlacesAtOnce_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("end");
    const QString half = QStringLiteral("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QTest::newRow("connect and close") << false << "" << "close";
    QTest::newRow("half a request, then close") << false << half << "close";
    QTest::newRow("half a request, then reset") << false << half << "reset";
    QTest::newRow("connect and close, https") << true << "" << "close";
    QTest::newRow("half a request over TLS, then close") << true << half << "close";
}

// A load balancer's health check connects and goes, perhaps after a part
// of a request: each such peer is let go at once and counted as nothing, so
// that three of them do not keep a browser out of a room of three.
void TestWebRoom::probesFreeTheirPlacesAtOnce()
{
    QFETCH(bool, secure);
    QFETCH(QString, request);
    QFETCH(QString, end);
    QTemporaryDir dir;
    const QStringList tls = secure ? tlsOptions(dir) : QStringList{};
    QVERIFY(secure == !tls.isEmpty());
    HubProcess hub(hubArguments(tls + QStringList{"--max-conns", "3"}));
    QVERIFY(hub.port() != 0);
    const quint16 web = webPortOf(hub, secure);
    QVERIFY(web != 0);
    QCOMPARE(run({"probes", QString::number(web), secure ? "https" : "http", "3", request, end}),
             QList<QByteArray>{"probes 3"});
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected"));
    QCOMPARE(run({secure ? "secure-room" : "room", QString::number(hub.port()), QString::number(web)}),
             roomTranscript());
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected"));
}

// A peer that connects and waits counts against the limit while it is
// open, and no longer once it has gone.
void TestWebRoom::openProbeHoldsAPlaceWhileOpen()
{
    HubProcess hub(hubArguments({"--max-conns", "1"}));
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    LoopbackClient probe(web);
    QVERIFY(probe.connected());
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected"));
    QCOMPARE(run({"origin", QString::number(web), ""}), QList<QByteArray>{"status 0"});
    probe.closeNow();
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected (refused: max-conns 1)"));
    QCOMPARE(run({"origin", QString::number(web), ""}), QList<QByteArray>{"status 101"});
}

void TestWebRoom::oversizedFragmentedMessageIsRefusedReadably_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("fragments");
    QTest::addColumn<bool>("secure");
    QTest::newRow("2 MiB in 8") << (2 << 20) << 8 << false;
    QTest::newRow("2 MiB in 32") << (2 << 20) << 32 << false;
    QTest::newRow("1.5 MiB in 3") << (3 << 19) << 3 << false;
    QTest::newRow("2 MiB in 8, over TLS") << (2 << 20) << 8 << true;
}

// The hub closes with 1009 at the fragment that passes 1 MiB, while the
// rest is still on its way: a reset then would destroy the close unread,
// and the client would see 1006. Twenty tries of a real client, each of
// which must read the code.
void TestWebRoom::oversizedFragmentedMessageIsRefusedReadably()
{
    QFETCH(int, bytes);
    QFETCH(int, fragments);
    QFETCH(bool, secure);
    QTemporaryDir dir;
    QStringList tls;
    if (secure) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("key.pem"), "-out",
                       dir.filePath("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
        QVERIFY(openssl.waitForFinished(kStepMs) && openssl.exitCode() == 0);
        tls = QStringList{"--tls-port", "0", "--tls-cert", dir.filePath("cert.pem"), "--tls-key",
                          dir.filePath("key.pem")};
    }
    HubProcess hub(hubArguments(tls));
    const quint16 web = webPortOf(hub, secure);
    QVERIFY(web != 0);
    QStringList arguments{"oversized", QString::number(web), QString::number(bytes), QString::number(fragments),
                          "20"};
    if (secure)
        arguments << "wss";
    QCOMPARE(run(arguments, 120000), QList<QByteArray>{"closes 1009:20"});
}

// An HTTP error is answered before the request is all in (here a body no
// request may have): the hub reads and drops the rest while it lingers, so
// the sender's writes are not reset and it reads the answer to its end.
void TestWebRoom::errorAnswerLingersWhileTheRequestArrives()
{
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    QCOMPARE(run({"post", QString::number(web), "3"}), QList<QByteArray>{"sent True status 400 orderly True"});
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected (refused: handshake 1)"));
}

// 20,000 pings sent before reading a byte: while its output waits, the
// client is owed one pong, the latest ping's (RFC 6455 5.5.3), not one for
// each, so what it makes the hub hold does not grow with its pings.
void TestWebRoom::onlyTheLatestPingIsAnsweredWhileOutputWaits()
{
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    const QList<QByteArray> seen = run({"pings", QString::number(web), "20000"});
    QCOMPARE(seen.size(), 1);
    const QList<QByteArray> fields = seen[0].split(' ');
    QCOMPARE(fields.size(), 5);
    // What the kernel took before the client's window closed, and the last.
    QVERIFY2(fields[1].toInt() >= 1 && fields[1].toInt() < 2000, seen[0].constData());
    QCOMPARE(fields[4], QByteArray("True"));
}

// 300 clients each hold a frame of 1 MiB but its last byte: more than the
// memory budget together. Held input counts in it, so the hub cuts some of
// them (memory) instead of holding all, and the room goes on.
void TestWebRoom::unfinishedMessagesAreInTheBudget()
{
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    LoopbackClient plain(hub.port());
    QVERIFY(plain.connected());
    QCOMPARE(run({"unfinished", QString::number(web), "300"}, 90000), QList<QByteArray>{"ended some"});
    QVERIFY2(hub.askStatus().contains("cut: memory "), hub.askStatus().constData());
    QVERIFY(plain.send("still here"));
    QVERIFY(plain.waitUntil([&] { return plain.received() == "still here"; }, kStepMs));
}

// A WebSocket reader taking 2 MiB/s through a small receive buffer and one
// that never reads, beside a plain flood: the reader gets every byte of
// every message, in order; the one that never reads is cut for its stall.
void TestWebRoom::slowReaderGetsEveryByteAStalledOneIsCut()
{
    constexpr qsizetype kFlood = 12 << 20;
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    PeerSet peers(hub.port());
    const int sender = peers.connect();
    QVERIFY(sender >= 0);
    QProcess reader, stalled;
    for (QProcess *client : {&reader, &stalled}) {
        client->start(kPython, {script(), "reader", QString::number(web), QString::number(kFlood + 12),
                                QString::number(2 << 20), client == &reader ? "1" : "0"});
        QVERIFY(client->waitForStarted(kStepMs));
        const qint64 before = peers[sender].received;
        QVERIFY2(peers.pumpUntil([&] { return peers[sender].received >= before + 6; }),
                 client->readAllStandardError().constData());
    }
    const QByteArray flood = payload(kFlood, 5);
    const qint64 announced = peers[sender].received;
    peers.send(sender, flood);
    QVERIFY(peers.pumpUntil([&] { return peers[sender].received == announced + kFlood || peers[sender].ended; },
                            60000));
    QVERIFY(!peers[sender].ended);
    QVERIFY(reader.waitForFinished(60000));
    const QList<QByteArray> result = reader.readAllStandardOutput().trimmed().split(' ');
    QVERIFY2(result.size() == 2, reader.readAllStandardError().constData());
    QCOMPARE(result[0].toLongLong(), qint64(kFlood + 12));
    QCOMPARE(result[1], QCryptographicHash::hash("ready\nready\n" + flood, QCryptographicHash::Sha1).toHex());
    QVERIFY2(stalled.waitForFinished(kStepMs), "the client that never read was not cut");
    QVERIFY(hub.askStatus().contains("stall 1"));
}

// Pinged within the interval, and let go once the next ping finds the
// last one unanswered.
void TestWebRoom::peerThatNeverAnswersAPingIsClosed()
{
    HubProcess hub(hubArguments());
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    const QList<QByteArray> seen = run({"silent", QString::number(web), "75"}, 90000);
    QCOMPARE(seen.size(), 1);
    const QList<QByteArray> fields = seen[0].split(' ');
    QCOMPARE(fields.size(), 5);
    QCOMPARE(fields[1], QByteArray("1"));
    const int endedAfter = fields[4].toInt();
    QVERIFY2(endedAfter >= 30 && endedAfter <= 62, seen[0].constData());
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected"));
}

// Four plain senders write short chunks at once, so that the hub's passes
// give the WebSocket receiver runs of messages from all of them, which leave
// in one send, headers and chunks together: each sender's bytes reach it
// exactly, none lost, doubled or moved across the edge of a send.
void TestWebRoom::runsOfShortChunksArriveAsWholeMessagesInOrder_data()
{
    // On I/O threads and on the room's thread alone: both batch a pass.
    QTest::addColumn<QStringList>("threads");
    QTest::newRow("I/O threads") << QStringList();
    QTest::newRow("one thread") << QStringList{"--threads", "1"};
}

void TestWebRoom::runsOfShortChunksArriveAsWholeMessagesInOrder()
{
    QFETCH(QStringList, threads);
    HubProcess hub(hubArguments(threads));
    QVERIFY(hub.port() != 0);
    const quint16 web = webPortOf(hub);
    QVERIFY(web != 0);
    QProcess burst;
    burst.start(kPython, {QStringLiteral(TRELVANA_BURST_SCRIPT), "ws", QString::number(hub.port()), QString::number(web)});
    QVERIFY(burst.waitForFinished(60000));
    QVERIFY2(burst.exitCode() == 0, burst.readAllStandardError().constData());
    const QList<QByteArray> seen = burst.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(seen.size(), 4);
    for (const QByteArray &line : seen)
        QVERIFY2(line.startsWith("same "), line.constData());
}

QTEST_GUILESS_MAIN(TestWebRoom)
#include "tst_webroom.moc"
