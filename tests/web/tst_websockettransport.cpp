// The WebSocket transport in-process, over a fake inner transport
// (FakeTransport.h): what a peek shows of a message still arriving, and how
// a peer's close is answered.

#include "FakeTransport.h"
#include "WebSocketTransport.h"

#include <QTest>

namespace {

const QByteArray kUpgrade("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");

// A client's frame: masked, as every client's must be.
QByteArray clientFrame(int opcode, const QByteArray &payload, bool fin = true)
{
    QByteArray frame(1, char((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size());
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char(quint64(payload.size()) >> shift);
    }
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ key[i % 4]);
    return frame;
}

QByteArray code(int value, const QByteArray &reason = {})
{
    QByteArray payload;
    payload += char(value >> 8);
    payload += char(value);
    return payload + reason;
}

struct Open {
    FakeTransport *inner = new FakeTransport;
    TransportHandle transport =
        WebSocketTransport::make(TransportHandle(inner), std::make_shared<WebOrigins>(), 0);

    bool upgrade()
    {
        inner->arrived = kUpgrade;
        return transport->handshake(0) == Handshake::Done && inner->sent.startsWith("HTTP/1.1 101 ");
    }
};

} // namespace

class TestWebSocketTransport : public QObject {
    Q_OBJECT
private slots:
    void peekShowsTheNextMessage_data();
    void peekShowsTheNextMessage();
    void peersCloseIsAnswered_data();
    void peersCloseIsAnswered();
};

void TestWebSocketTransport::peekShowsTheNextMessage_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("message");
    const QByteArray request = '%' + QByteArray(100 * 1024, 'r');
    QTest::newRow("short") << clientFrame(1, "%") << QByteArray("%");
    // Longer than the transport reads at once: a peek that looked at one
    // read only saw nothing, and the receive after it read on and yielded
    // a history request the pacing had not held.
    QTest::newRow("longer than a read") << clientFrame(2, request) << request;
    QTest::newRow("fragments across reads")
        << clientFrame(2, request.first(70000), false) + clientFrame(0, request.sliced(70000)) << request;
}

void TestWebSocketTransport::peekShowsTheNextMessage()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, message);
    Open open;
    QVERIFY(open.upgrade());
    open.inner->arrived += wire;
    QCOMPARE(open.transport->firstWaiting(0), std::optional<char>(message.front()));
    QByteArray chunk;
    QCOMPARE(open.transport->receive(0, chunk, 65536).bytes, message.size());
    QCOMPARE(chunk, message);
}

void TestWebSocketTransport::peersCloseIsAnswered_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("answer"); // the close frame's payload
    QTest::newRow("no code") << QByteArray() << QByteArray();
    QTest::newRow("1000") << code(1000) << code(1000);
    QTest::newRow("1001 with a reason") << code(1001, "bye") << code(1001);
    QTest::newRow("4000, the applications' own") << code(4000) << code(4000);
    // Codes no endpoint may send, and a payload too short for a code: a
    // protocol error, not something to echo.
    for (const int invalid : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535})
        QTest::newRow(qPrintable(QStringLiteral("code %1").arg(invalid))) << code(invalid) << code(1002);
    QTest::newRow("one byte") << QByteArray(1, '\x03') << code(1002);
    QTest::newRow("a reason that is not UTF-8") << code(1000, "caf\xc3") << code(1007);
}

void TestWebSocketTransport::peersCloseIsAnswered()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, answer);
    Open open;
    QVERIFY(open.upgrade());
    open.inner->arrived += clientFrame(8, payload);
    QByteArray chunk;
    QVERIFY(open.transport->receive(0, chunk, 65536).failed);
    QByteArray expected(1, char(0x88));
    expected += char(answer.size());
    QCOMPARE(open.transport->takeControl(false).toHex(), (expected + answer).toHex());
}

QTEST_GUILESS_MAIN(TestWebSocketTransport)
#include "tst_websockettransport.moc"
