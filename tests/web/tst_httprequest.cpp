// The request in front of a page or a WebSocket, read strictly: what is
// taken, what is refused and with which status, and when more must come.

#include "HttpRequest.h"
#include "HttpResponse.h"

#include <QTest>

namespace {

// These 24 base64 characters decode to 16 bytes, the key length RFC 6455 demands. The accept value
// in upgradeAnswerAndFirstFrames() follows from exactly this text, so the two must change
// together.
const QByteArray kKey("dGhlIHNhbXBsZSBub25jZQ==");

// Each field passed in must bring its own CRLF, because the CRLF added at the end is meant to be
// the empty line that closes the header. Empty fields give a well-formed upgrade that lacks only
// its key.
QByteArray upgradeRequest(const QByteArray &fields)
{
    return "GET /ws HTTP/1.1\r\nHost: hub:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n"
        + fields + "\r\n";
}

} // namespace

// Everything here calls the parser directly on bytes in memory, with no hub or socket. Qt Test
// runs requests() once for each row that requests_data() adds.
class TestHttpRequest : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void incompleteUntilTheEmptyLine();
    void upgradeAnswerAndFirstFrames();
};

void TestHttpRequest::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("kind");
    // Stays 0 in the rows that are accepted, and requests() compares it there too.
    QTest::addColumn<int>("status");
    // Left empty in the refused rows, which tells requests() not to compare it.
    QTest::addColumn<QByteArray>("path");
    using Kind = HttpRequest::Kind;
    const QByteArray withKey = "Sec-WebSocket-Key: " + kKey + "\r\n";
    QTest::newRow("the page") << QByteArray("GET / HTTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Resource) << 0
                              << QByteArray("/");
    QTest::newRow("query left out") << QByteArray("GET /trelvana.js?v=2 HTTP/1.1\r\nHost: hub\r\n\r\n")
                                    << int(Kind::Resource) << 0 << QByteArray("/trelvana.js");
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /x HTTP/1.0\r\n\r\n") << int(Kind::Resource) << 0
                                           << QByteArray("/x");
    QTest::newRow("upgrade") << upgradeRequest(withKey) << int(Kind::Upgrade) << 0 << QByteArray("/ws");
    // Upgrade stands second in the Connection list, after keep-alive, so comparing the whole value
    // with one word would fail this row.
    QTest::newRow("upgrade, tokens in lists, names in any case")
        << QByteArray("GET /ws HTTP/1.1\r\nhost: hub\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                      "sec-websocket-version: 13\r\nSEC-WEBSOCKET-KEY: " + kKey + "\r\n\r\n")
        << int(Kind::Upgrade) << 0 << QByteArray("/ws");
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 405
                          << QByteArray();
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 505
                              << QByteArray();
    QTest::newRow("not HTTP") << QByteArray("GET / FTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 400
                              << QByteArray();
    QTest::newRow("no Host in 1.1") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(Kind::Refused) << 400
                                    << QByteArray();
    QTest::newRow("two Hosts") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << int(Kind::Refused)
                               << 400 << QByteArray();
    // Only the request line ends in a bare LF. The empty line is still there, so the answer has to
    // be a refusal and not a wait for more.
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: hub\r\n\r\n") << int(Kind::Refused) << 400
                             << QByteArray();
    QTest::newRow("lone CR in a field") << QByteArray("GET / HTTP/1.1\r\nHost: h\rub\r\n\r\n")
                                        << int(Kind::Refused) << 400 << QByteArray();
    // A line starting with a space once continued the field before it; here it must be refused,
    // not joined to Host.
    QTest::newRow("folded line") << QByteArray("GET / HTTP/1.1\r\nHost: hub\r\n X: y\r\n\r\n") << int(Kind::Refused)
                                 << 400 << QByteArray();
    QTest::newRow("space before the colon") << QByteArray("GET / HTTP/1.1\r\nHost : hub\r\n\r\n")
                                            << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("a body") << QByteArray("GET / HTTP/1.1\r\nHost: hub\r\nContent-Length: 5\r\n\r\nhello")
                            << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("chunked") << QByteArray("GET / HTTP/1.1\r\nHost: hub\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("target not a path") << QByteArray("GET http://hub/ HTTP/1.1\r\nHost: hub\r\n\r\n")
                                       << int(Kind::Refused) << 400 << QByteArray();
    // The hex escape ends at the u, which is no hex digit; a letter from a to f there would be
    // swallowed into it.
    QTest::newRow("control byte in a value") << QByteArray("GET / HTTP/1.1\r\nHost: h\x01ub\r\n\r\n")
                                             << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("/ws without an upgrade") << QByteArray("GET /ws HTTP/1.1\r\nHost: hub\r\n\r\n")
                                            << int(Kind::Refused) << 426 << QByteArray();
    // replace() changes every "13" in the request, which works because only the version field
    // contains one. A different kKey could break that.
    QTest::newRow("WebSocket version 8") << QByteArray(upgradeRequest(withKey).replace("13", "8"))
                                         << int(Kind::Refused) << 426 << QByteArray();
    QTest::newRow("no key") << upgradeRequest({}) << int(Kind::Refused) << 400 << QByteArray();
    // Fifteen bytes encode to 20 characters of valid base64, so only the decoded length is wrong.
    QTest::newRow("key of 15 bytes") << upgradeRequest("Sec-WebSocket-Key: " + QByteArray(15, 'k').toBase64() + "\r\n")
                                     << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("key not base64") << upgradeRequest("Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n")
                                    << int(Kind::Refused) << 400 << QByteArray();
    // This request is complete, so its size alone gets it refused: the 8200 bytes of X already
    // exceed 8192.
    QTest::newRow("over 8 KiB") << "GET / HTTP/1.1\r\nHost: hub\r\nX: " + QByteArray(8200, 'x') + "\r\n\r\n"
                                << int(Kind::Refused) << 431 << QByteArray();
}

void TestHttpRequest::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, path);
    const HttpRequest read = parseHttpRequest(request);
    QCOMPARE(int(read.kind), kind);
    QCOMPARE(read.status, status);
    if (!path.isEmpty())
        QCOMPARE(read.path, path);
}

// Every prefix of a good request waits for more; 8 KiB without the empty
// line is refused without waiting for it.
void TestHttpRequest::incompleteUntilTheEmptyLine()
{
    const QByteArray whole = upgradeRequest("Sec-WebSocket-Key: " + kKey + "\r\n");
    // Starts with no bytes at all and ends one short of the whole, where only the final LF is
    // missing.
    for (qsizetype size = 0; size < whole.size(); ++size)
        QCOMPARE(int(parseHttpRequest(QByteArrayView(whole).first(size)).kind), int(HttpRequest::Kind::Incomplete));
    QCOMPARE(int(parseHttpRequest(whole).kind), int(HttpRequest::Kind::Upgrade));
    // The filler alone is kMaxBytes long, so the start of the request in front of it takes the
    // total over the limit.
    const HttpRequest endless = parseHttpRequest("GET / HTTP/1.1\r\nX: " + QByteArray(HttpRequest::kMaxBytes, 'x'));
    QCOMPARE(int(endless.kind), int(HttpRequest::Kind::Refused));
    QCOMPARE(endless.status, 431);
}

// RFC 6455's own example key and answer; bytes after the empty line are a
// client's first frames, not the request's.
void TestHttpRequest::upgradeAnswerAndFirstFrames()
{
    const QByteArray request = upgradeRequest("Sec-WebSocket-Key: " + kKey + "\r\n");
    // The two extra bytes begin a masked, empty text frame. Neither is zero, so appending them as
    // a C string loses nothing.
    const HttpRequest read = parseHttpRequest(request + "\x81\x80");
    // The count includes the empty line and stops there, so it is also the offset at which the
    // frames begin.
    QCOMPARE(read.headerBytes, request.size());
    QCOMPARE(read.key, kKey);
    // The port stays part of the host.
    QCOMPARE(read.host, QByteArray("hub:8080"));
    // The value is the base64 of a SHA-1 over the key's text and the RFC's fixed GUID. The CRLFs
    // on both sides make the match cover a whole header line.
    QVERIFY(HttpResponse::upgrade(read.key).contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
