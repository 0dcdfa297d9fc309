// Address rules without sockets: which peers an --allow or --deny operand
// takes in, across both families and the IPv4-mapped form in which a
// dual-stack socket reports IPv4 peers.

#include "AddressRange.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The peer as accept() reports it: an IPv4 text as an IPv4 socket would,
// anything else (::ffff:a.b.c.d included) as an IPv6 socket would.
PeerAddress peer(const char *text)
{
    // Zeroed first, so a text that neither parser accepts leaves the address family at zero
    // instead of holding stray stack bytes.
    sockaddr_storage address{};
    auto &ipv4 = reinterpret_cast<sockaddr_in &>(address);
    auto &ipv6 = reinterpret_cast<sockaddr_in6 &>(address);
    if (inet_pton(AF_INET, text, &ipv4.sin_addr) == 1)
        ipv4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &ipv6.sin6_addr) == 1)
        ipv6.sin6_family = AF_INET6;
    return PeerAddress::fromSocketAddress(address);
}

} // namespace

class TestAddressRange : public QObject {
    Q_OBJECT
private slots:
    void contains_data();
    void contains();
    void mappedPeerIsTheIPv4Peer();
};

// Each row becomes one run of contains(), which fetches the columns by the names given here.
void TestAddressRange::contains_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("contained");
    QTest::newRow("address, itself") << "127.0.0.2" << "127.0.0.2" << true;
    QTest::newRow("address, its neighbour") << "127.0.0.2" << "127.0.0.3" << false;
    QTest::newRow("/8, inside") << "127.0.0.0/8" << "127.255.1.2" << true;
    QTest::newRow("/8, just past") << "127.0.0.0/8" << "128.0.0.0" << false;
    QTest::newRow("/31, both halves") << "10.0.0.0/31" << "10.0.0.1" << true;
    QTest::newRow("/31, next pair") << "10.0.0.0/31" << "10.0.0.2" << false;
    QTest::newRow("/32 is the address") << "1.2.3.4/32" << "1.2.3.5" << false;
    QTest::newRow("bits past the prefix ignored") << "10.1.2.3/8" << "10.200.0.1" << true;
    // The 17th bit is the top bit of the third octet: 127 is 01111111 and shares the rule's 0, 128
    // is 10000000 and does not.
    QTest::newRow("odd prefix, inside") << "192.168.0.0/17" << "192.168.127.255" << true;
    QTest::newRow("odd prefix, outside") << "192.168.0.0/17" << "192.168.128.0" << false;
    QTest::newRow("IPv4 /0, any IPv4") << "0.0.0.0/0" << "203.0.113.9" << true;
    QTest::newRow("IPv4 /0 takes no IPv6 peer") << "0.0.0.0/0" << "::1" << false;
    QTest::newRow("IPv4 rule, mapped peer") << "127.0.0.1" << "::ffff:127.0.0.1" << true;
    QTest::newRow("IPv4 range, mapped peer") << "127.0.0.0/8" << "::ffff:127.9.9.9" << true;
    QTest::newRow("mapped rule is the IPv4 rule") << "::ffff:127.0.0.0/104" << "127.9.9.9" << true;
    QTest::newRow("mapped rule, outside") << "::ffff:127.0.0.0/104" << "128.0.0.1" << false;
    QTest::newRow("IPv6 address, itself") << "::1" << "::1" << true;
    QTest::newRow("IPv6 address, another") << "::1" << "::2" << false;
    QTest::newRow("IPv6 long form") << "0:0:0:0:0:0:0:1" << "::1" << true;
    QTest::newRow("IPv6 /8, inside") << "fd00::/8" << "fdab:1::1" << true;
    QTest::newRow("IPv6 /8, outside") << "fd00::/8" << "fe00::1" << false;
    // 2001:db8 fills 32 bits; the 33rd is the top bit of the next group, 0 in 7fff and 1 in 8000.
    QTest::newRow("IPv6 odd prefix, inside") << "2001:db8::/33" << "2001:db8:7fff::1" << true;
    QTest::newRow("IPv6 odd prefix, outside") << "2001:db8::/33" << "2001:db8:8000::" << false;
    QTest::newRow("IPv6 /0, any IPv6") << "::/0" << "2001:db8::1" << true;
    QTest::newRow("IPv6 /0 takes no IPv4 peer") << "::/0" << "127.0.0.1" << false;
    // By its 128 bits alone a mapped address would fall inside ::/0; the row expects it to be
    // judged as IPv4.
    QTest::newRow("IPv6 /0 takes no mapped peer") << "::/0" << "::ffff:127.0.0.1" << false;
    QTest::newRow("upper-case hex") << "FD00::/8" << "fd00::5" << true;
}

void TestAddressRange::contains()
{
    QFETCH(QString, spec);
    QFETCH(QString, peer);
    QFETCH(bool, contained);
    const std::optional<AddressRange> range = AddressRange::parse(spec);
    // QVERIFY returns from the function on failure, so the dereference below is reached only with
    // a parsed range.
    QVERIFY(range);
    // The local QString hides the helper of the same name, hence the leading colons. The temporary
    // Latin-1 bytes live until the whole expression ends, so the pointer stays valid during the
    // call.
    QCOMPARE(range->contains(::peer(peer.toLatin1().constData())), contained);
}

void TestAddressRange::mappedPeerIsTheIPv4Peer()
{
    // One address, one key, whichever socket family accepted it: the
    // per-address count depends on it.
    QCOMPARE(peer("192.0.2.7"), peer("::ffff:192.0.2.7"));
    // A hashed container finds a key only if equal keys hash alike, so equality by itself would
    // not be enough.
    QCOMPARE(std::hash<PeerAddress>{}(peer("192.0.2.7")), std::hash<PeerAddress>{}(peer("::ffff:192.0.2.7")));
    QVERIFY(peer("192.0.2.7").isIPv4());
    QVERIFY(!(peer("192.0.2.7") == peer("192.0.2.8")));
    QVERIFY(!peer("::1").isIPv4());
}

QTEST_GUILESS_MAIN(TestAddressRange)
#include "tst_addressrange.moc"
