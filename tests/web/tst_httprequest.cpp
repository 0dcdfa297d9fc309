// The request in front of a page or a WebSocket, read strictly: what is
// taken, what is refused and with which status, and when more must come;
// and which hosts a request may name.

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "WebHosts.h"

#include <QTest>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// Feeds byte strings to parseHttpRequest(), parseHostField() and WebHosts and compares what they
// answer with tables, opening no connection. Each _data method fills rows that Qt Test hands, one
// at a time, to the method of the same name without the suffix. Requests reach the parser whole,
// cut short at each length, and with bytes after their end. Hosts go in two steps, as a Host field
// is parsed before WebHosts is asked to accept it. The upgrade requests share kKey, and the
// Sec-WebSocket-Accept value expected further down belongs to this key alone, so the two must
// change together.
const QByteArray kKey("dGhlIHNhbXBsZSBub25jZQ==");

// The fields come as whole lines, each with its own CRLF, since only the empty line that ends the
// request is added here. With an empty argument the request is complete but has no
// Sec-WebSocket-Key, which is what the row "no key" needs.
QByteArray upgradeRequest(const QByteArray &fields)
{
    // Other tests lean on this text: one expects the host to be read back as "hub:8080", port
    // included, and the row "WebSocket version 8" replaces every "13" in it, so those digits must
    // stand in the version field only.
    return "GET /ws HTTP/1.1\r\nHost: hub:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n"
        + fields + "\r\n";
}

} // namespace

class TestHttpRequest : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void incompleteUntilTheEmptyLine();
    void upgradeAnswerAndFirstFrames();
    void hostsOfTheDoor_data();
    void hostsOfTheDoor();
    void everyAddressOfTheMachineIsTheDoors();
};

void TestHttpRequest::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("kind");
    // 0 wherever the request is not refused.
    QTest::addColumn<int>("status");
    // Left empty in the refused rows, where requests() then does not compare it.
    QTest::addColumn<QByteArray>("path");
    using Kind = HttpRequest::Kind;
    const QByteArray withKey = "Sec-WebSocket-Key: " + kKey + "\r\n";
    QTest::newRow("the page") << QByteArray("GET / HTTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Resource) << 0
                              << QByteArray("/");
    QTest::newRow("query left out") << QByteArray("GET /trelvana.js?v=2 HTTP/1.1\r\nHost: hub\r\n\r\n")
                                    << int(Kind::Resource) << 0 << QByteArray("/trelvana.js");
    // Only HTTP/1.1 must name a Host: the same omission under 1.1 is a 400 further down.
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /x HTTP/1.0\r\n\r\n") << int(Kind::Resource) << 0
                                           << QByteArray("/x");
    QTest::newRow("upgrade") << upgradeRequest(withKey) << int(Kind::Upgrade) << 0 << QByteArray("/ws");
    // Connection is a list here, with Upgrade as its second token, so comparing the whole value
    // with "Upgrade" would refuse a good request.
    QTest::newRow("upgrade, tokens in lists, names in any case")
        << QByteArray("GET /ws HTTP/1.1\r\nhost: hub\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                      "sec-websocket-version: 13\r\nSEC-WEBSOCKET-KEY: " + kKey + "\r\n\r\n")
        << int(Kind::Upgrade) << 0 << QByteArray("/ws");
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 405
                          << QByteArray();
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 505
                              << QByteArray();
    // Another protocol's name is a malformed request (400), while HTTP in a version not spoken, as
    // in the row before, is 505.
    QTest::newRow("not HTTP") << QByteArray("GET / FTP/1.1\r\nHost: hub\r\n\r\n") << int(Kind::Refused) << 400
                              << QByteArray();
    QTest::newRow("no Host in 1.1") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(Kind::Refused) << 400
                                    << QByteArray();
    QTest::newRow("Host an IPv6 address") << QByteArray("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")
                                          << int(Kind::Resource) << 0 << QByteArray("/");
    QTest::newRow("Host with a final dot and an empty port")
        << QByteArray("GET / HTTP/1.1\r\nHost: hub.example.:\r\n\r\n") << int(Kind::Resource) << 0 << QByteArray("/");
    // Each breaks one rule: an IPv6 address without brackets or with only one, brackets around a
    // name, a port that is no number or is one past 65535, a zone after the address, a dot with no
    // name before it. addRow() puts the host in the row's name, so a failure tells which one it
    // was.
    for (const char *host : {"", "::1", "[::1", "[::1]x", "[hub]", "hub:x", "hub:65536", "hub:80:80", "a@hub",
                             "hub/x", "hub,other", "[fe80::1%25lo]", "."})
        QTest::addRow("Host '%s'", host) << "GET / HTTP/1.1\r\nHost: " + QByteArray(host) + "\r\n\r\n"
                                          << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("two Hosts") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << int(Kind::Refused)
                               << 400 << QByteArray();
    // Only the first line ends in a bare LF. The rest is well formed, so the refusal can come from
    // nothing else.
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: hub\r\n\r\n") << int(Kind::Refused) << 400
                             << QByteArray();
    QTest::newRow("lone CR in a field") << QByteArray("GET / HTTP/1.1\r\nHost: h\rub\r\n\r\n")
                                        << int(Kind::Refused) << 400 << QByteArray();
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
    // The hex escape ends at the "u", which is no hex digit, so the value holds the single byte 1
    // between "h" and "ub".
    QTest::newRow("control byte in a value") << QByteArray("GET / HTTP/1.1\r\nHost: h\x01ub\r\n\r\n")
                                             << int(Kind::Refused) << 400 << QByteArray();
    QTest::newRow("/ws without an upgrade") << QByteArray("GET /ws HTTP/1.1\r\nHost: hub\r\n\r\n")
                                            << int(Kind::Refused) << 426 << QByteArray();
    QTest::newRow("WebSocket version 8") << QByteArray(upgradeRequest(withKey).replace("13", "8"))
                                         << int(Kind::Refused) << 426 << QByteArray();
    QTest::newRow("no key") << upgradeRequest({}) << int(Kind::Refused) << 400 << QByteArray();
    // Sound base64 of the wrong length: 15 bytes encode to 20 characters without padding, where a
    // key must decode to 16 bytes.
    QTest::newRow("key of 15 bytes") << upgradeRequest("Sec-WebSocket-Key: " + QByteArray(15, 'k').toBase64() + "\r\n")
                                     << int(Kind::Refused) << 400 << QByteArray();
    // Padded as a key is, but "!" is not in the base64 alphabet, so a decoder that skips unknown
    // characters must not let it through.
    QTest::newRow("key not base64") << upgradeRequest("Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n")
                                    << int(Kind::Refused) << 400 << QByteArray();
    // The empty line is there, so the request is complete, and its size alone refuses it: the 8200
    // bytes of X already exceed 8192.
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
    // Starts from no bytes at all and stops one short of the whole, where only the last LF is
    // wanting.
    for (qsizetype size = 0; size < whole.size(); ++size)
        QCOMPARE(int(parseHttpRequest(QByteArrayView(whole).first(size)).kind), int(HttpRequest::Kind::Incomplete));
    QCOMPARE(int(parseHttpRequest(whole).kind), int(HttpRequest::Kind::Upgrade));
    // The value of X fills kMaxBytes by itself, so the bytes before it carry the request past the
    // bound.
    const HttpRequest endless = parseHttpRequest("GET / HTTP/1.1\r\nX: " + QByteArray(HttpRequest::kMaxBytes, 'x'));
    QCOMPARE(int(endless.kind), int(HttpRequest::Kind::Refused));
    QCOMPARE(endless.status, 431);
}

// RFC 6455's own example key and answer; bytes after the empty line are a
// client's first frames, not the request's.
void TestHttpRequest::upgradeAnswerAndFirstFrames()
{
    const QByteArray request = upgradeRequest("Sec-WebSocket-Key: " + kKey + "\r\n");
    const HttpRequest read = parseHttpRequest(request + "\x81\x80");
    // The count takes in the empty line but not the two bytes added after it, so a caller can cut
    // there and find the first frame.
    QCOMPARE(read.headerBytes, request.size());
    QCOMPARE(read.key, kKey);
    QCOMPARE(read.host, QByteArray("hub:8080"));
    // The CRLF on both sides makes this match a whole field line, not a part of a longer value.
    QVERIFY(HttpResponse::upgrade(read.key).contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
}

void TestHttpRequest::hostsOfTheDoor_data()
{
    QTest::addColumn<QByteArrayList>("names");   // --web-host
    QTest::addColumn<QByteArrayList>("origins"); // --web-origin
    QTest::addColumn<QByteArray>("host");        // the Host field
    QTest::addColumn<bool>("accepted");
    const QByteArrayList none;
    QTest::newRow("localhost") << none << none << QByteArray("localhost:8080") << true;
    QTest::newRow("localhost in any case, with the root's dot") << none << none << QByteArray("LocalHost.") << true;
    QTest::newRow("a loopback address") << none << none << QByteArray("127.0.0.1:8080") << true;
    QTest::newRow("another loopback address") << none << none << QByteArray("127.1.2.3") << true;
    QTest::newRow("IPv6 loopback") << none << none << QByteArray("[::1]:8080") << true;
    QTest::newRow("IPv4 loopback written as IPv6") << none << none << QByteArray("[::ffff:127.0.0.1]") << true;
    QTest::newRow("a rebinding name") << none << none << QByteArray("evil.example:8080") << false;
    QTest::newRow("localhost's name under another") << none << none << QByteArray("localhost.evil.example") << false;
    // This address and the next come back below among the names given, and are accepted there:
    // being listed is what makes the difference.
    QTest::newRow("an address not of this machine") << none << none << QByteArray("198.51.100.7") << false;
    QTest::newRow("an IPv6 address not of this machine") << none << none << QByteArray("[2001:db8::7]") << false;
    const QByteArrayList named{"chat.example.org", "198.51.100.7", "[2001:db8::7]"};
    QTest::newRow("a name given, in another case, any port") << named << none << QByteArray("CHAT.example.org:443")
                                                              << true;
    QTest::newRow("a name given, with the root's dot") << named << none << QByteArray("chat.example.org.") << true;
    QTest::newRow("a name under one given") << named << none << QByteArray("x.chat.example.org") << false;
    QTest::newRow("a name above one given") << named << none << QByteArray("example.org") << false;
    QTest::newRow("an address given") << named << none << QByteArray("198.51.100.7:80") << true;
    // Both spellings mean 2001:db8::7, so addresses have to be compared by value and not as text.
    QTest::newRow("an IPv6 address given, written another way") << named << none << QByteArray("[2001:DB8:0::7]")
                                                                 << true;
    // Only the host of an origin counts: the rows below are accepted without the 8443, and with
    // port 1 where the origin names none.
    const QByteArrayList origins{"https://chat.example:8443", "http://10.9.8.7"};
    QTest::newRow("the host of an origin let in") << none << origins << QByteArray("chat.example") << true;
    QTest::newRow("the address of an origin let in") << none << origins << QByteArray("10.9.8.7:1") << true;
    QTest::newRow("beside the origins let in") << none << origins << QByteArray("chat.example.evil") << false;
}

// Without a socket (fd -1) the machine's addresses are its interfaces'.
void TestHttpRequest::hostsOfTheDoor()
{
    QFETCH(QByteArrayList, names);
    QFETCH(QByteArrayList, origins);
    QFETCH(QByteArray, host);
    QFETCH(bool, accepted);
    const WebHosts hosts({names.begin(), names.end()}, {origins.begin(), origins.end()});
    const std::optional<HostField> field = parseHostField(host);
    // Every row's host is a well-formed field, so a false in the table is the answer of accepts()
    // and never a failure to parse.
    QVERIFY(field);
    QCOMPARE(hosts.accepts(*field, -1), accepted);
}

// Every address an interface of this machine has (the test's own look at
// them) is a host of the door, as a literal, IPv6 in brackets.
void TestHttpRequest::everyAddressOfTheMachineIsTheDoors()
{
    ifaddrs *interfaces = nullptr;
    QCOMPARE(getifaddrs(&interfaces), 0);
    QByteArrayList literals;
    for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Large enough for either family with its final NUL, and emptied for each entry.
        char text[INET6_ADDRSTRLEN] = {};
        // getifaddrs() also lists interfaces without an address, whose pointer is null and must
        // not be read for its family.
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr, text, sizeof text);
            literals << QByteArray(text) + ":8080";
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            // Only the address is converted, so a link-local one comes without its zone, which a
            // Host field may not carry.
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, text, sizeof text);
            literals << '[' + QByteArray(text) + "]:8080";
        }
    }
    // The literals are copies, so the list can go before they are used.
    freeifaddrs(interfaces);
    QVERIFY(!literals.isEmpty()); // loopback's at least
    // No names and no origins: whatever is accepted below is accepted as an address of the
    // machine.
    const WebHosts hosts;
    for (const QByteArray &literal : literals) {
        const std::optional<HostField> field = parseHostField(literal);
        QVERIFY2(field && hosts.accepts(*field, -1), literal.constData());
    }
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
