// Who gets into the connection list, over real loopback sockets in this
// process: --allow/--deny by the client's source address (127.0.0.2,
// 127.0.0.3, ::1), also through a dual-stack listener that sees IPv4 peers
// as ::ffff:a.b.c.d; the total and per-address limits at N and N + 1; IPv6
// and dual-stack listening. A refused client is reset, never listed, and
// counted in the tally; those already in are never dropped for it.

#include "RelayHubFixture.h"

#include <QTest>

namespace {

// A macro and not a function, because QSKIP returns from the function it is written in; inside a
// helper it would leave only the helper and the test would run on. The do/while makes it a single
// statement, so it can stand under an unbraced if.
#define SKIP_WITHOUT_IPV6()                                                                                 \
    do {                                                                                                    \
        if (!loopbackHasIPv6())                                                                             \
            QSKIP("this machine's loopback has no IPv6 (binding ::1 fails): the IPv6 cases cannot run");   \
    } while (false)

bool isIPv6(const QString &address)
{
    return address.contains(u':');
}

QString destinationFor(const QString &source)
{
    return isIPv6(source) ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
}

std::vector<AddressRange> ranges(const QStringList &specs)
{
    std::vector<AddressRange> parsed;
    for (const QString &spec : specs) {
        // A spec that does not parse is left out of the result, so the result can be shorter than
        // the input; rules() compares the sizes to notice that.
        if (const auto range = AddressRange::parse(spec))
            parsed.push_back(*range);
    }
    return parsed;
}

ServerSettings listeningOn(const QString &address, AdmissionPolicy admission = {})
{
    ServerSettings settings = loopbackSettings();
    settings.address = address;
    settings.admission = std::move(admission);
    return settings;
}

// A refused client learns it by a reset, once the hub has accepted it.
bool refusedWithReset(LoopbackClient &client)
{
    // The order matters. The kernel completes the handshake before the hub accepts, so even a
    // refused client connects first; how the stream ended can only be asked once it has ended. The
    // last test requires that not one relayed byte reached it.
    return client.connected() && client.waitForEof() && client.wasReset() && client.received().isEmpty();
}

// Sends from `sender` and waits until every client has it: all of them are
// in the list and connected.
bool relayReachesAll(LoopbackClient &sender, const std::vector<LoopbackClient *> &clients)
{
    static const QByteArray probe("probe");
    if (!sender.send(probe))
        return false;
    for (LoopbackClient *client : clients) {
        // The comparison is exact, so a client must hold nothing unread from earlier traffic. The
        // sender gets its own probe back and belongs in `clients` too; left out, its echo would
        // still be waiting at the next call and spoil it.
        if (!client->waitForBytes(probe.size()) || client->take() != probe)
            return false;
    }
    return true;
}

// Comparing this sum with the count for one reason shows that the other two stayed at zero.
std::uint64_t refusedInAll(const ConnectionTally &tally)
{
    return tally.refused(Refusal::ByRule) + tally.refused(Refusal::OverTotalLimit)
        + tally.refused(Refusal::OverAddressLimit);
}

} // namespace

// Qt Test runs the private slots and feeds a test from the slot of the same name ending in _data,
// so the two must be renamed together. Each test sets up its own hub, so connections and tallies
// start from nothing.
class TestAdmission : public QObject {
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void limits_data();
    void limits();
    void localAddressInTheSystemsForm_data();
    void localAddressInTheSystemsForm();
    void dualStackTakesBothFamilies();
    void refusedFloodLeavesTheRoomServed();
};

void TestAdmission::rules_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<QStringList>("deny");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("admitted");
    const QString v4 = QStringLiteral("127.0.0.1");
    const QString dual = QStringLiteral("::");
    using L = QStringList;
    QTest::newRow("no rules admit anyone") << v4 << L{} << L{} << "127.0.0.2" << true;
    QTest::newRow("allowed address") << v4 << L{"127.0.0.2"} << L{} << "127.0.0.2" << true;
    QTest::newRow("address not allowed") << v4 << L{"127.0.0.2"} << L{} << "127.0.0.3" << false;
    QTest::newRow("second allow") << v4 << L{"127.0.0.2", "127.0.0.3"} << L{} << "127.0.0.3" << true;
    QTest::newRow("allowed range") << v4 << L{"127.0.0.2/31"} << L{} << "127.0.0.3" << true;
    QTest::newRow("outside the allowed range") << v4 << L{"127.0.0.2/31"} << L{} << "127.0.0.4" << false;
    QTest::newRow("denied address") << v4 << L{} << L{"127.0.0.3"} << "127.0.0.3" << false;
    QTest::newRow("deny spares the others") << v4 << L{} << L{"127.0.0.3"} << "127.0.0.2" << true;
    QTest::newRow("deny wins over allow") << v4 << L{"127.0.0.0/8"} << L{"127.0.0.3"} << "127.0.0.3" << false;
    QTest::newRow("dual-stack: IPv4 allow, mapped peer") << dual << L{"127.0.0.2"} << L{} << "127.0.0.2" << true;
    QTest::newRow("dual-stack: IPv4 allow, other peer") << dual << L{"127.0.0.2"} << L{} << "127.0.0.3" << false;
    QTest::newRow("dual-stack: IPv4 deny, mapped peer") << dual << L{} << L{"127.0.0.0/8"} << "127.0.0.2"
                                                       << false;
    QTest::newRow("dual-stack: IPv4 deny spares IPv6") << dual << L{} << L{"127.0.0.0/8"} << "::1" << true;
    QTest::newRow("dual-stack: IPv4 allow shuts IPv6 out") << dual << L{"0.0.0.0/0"} << L{} << "::1" << false;
    QTest::newRow("dual-stack: IPv6 allow, IPv6 peer") << dual << L{"::1"} << L{} << "::1" << true;
    QTest::newRow("dual-stack: IPv6 /0 takes no IPv4 peer") << dual << L{"::/0"} << L{} << "127.0.0.2" << false;
    QTest::newRow("dual-stack: IPv6 deny") << dual << L{} << L{"::1"} << "::1" << false;
    QTest::newRow("dual-stack: mapped-form allow") << dual << L{"::ffff:127.0.0.2"} << L{} << "127.0.0.2" << true;
    QTest::newRow("IPv6 only: allowed") << "::1" << L{"::1/128"} << L{} << "::1" << true;
    // The first 64 bits of ::1 are zero, so ::/64 covers it.
    QTest::newRow("IPv6 only: denied range") << "::1" << L{} << L{"::/64"} << "::1" << false;
}

void TestAdmission::rules()
{
    QFETCH(QString, listen);
    QFETCH(QStringList, allow);
    QFETCH(QStringList, deny);
    QFETCH(QString, source);
    QFETCH(bool, admitted);
    // Either one needs IPv6: a row with an IPv4 source still cannot run if the hub has to listen
    // on ::.
    if (isIPv6(listen) || isIPv6(source))
        SKIP_WITHOUT_IPV6();
    AdmissionPolicy policy;
    policy.allow = ranges(allow);
    policy.deny = ranges(deny);
    // Without this check a mistyped allow would vanish, and the empty list left behind admits
    // anyone, so a row expecting admission would pass without testing its rule.
    QCOMPARE(policy.allow.size() + policy.deny.size(), std::size_t(allow.size() + deny.size()));
    RelayHubFixture hub(listeningOn(listen, policy));
    // Taken before the client connects and read afterwards, so it has to refer to the hub's live
    // counts; a copy made here would still show zeros.
    const ConnectionTally &tally = hub.server.Socket().tally();

    LoopbackClient client(source, destinationFor(source), hub.port());
    QVERIFY(client.connected());
    if (admitted) {
        // A finished handshake does not mean the hub has accepted yet, so the count is waited for
        // and not read once.
        QVERIFY(pumpUntil([&] { return hub.connections() == 1; }));
        QVERIFY(relayReachesAll(client, {&client}));
        QCOMPARE(refusedInAll(tally), std::uint64_t(0));
    } else {
        QVERIFY(refusedWithReset(client));
        QCOMPARE(hub.connections(), 0);
        QCOMPARE(tally.refused(Refusal::ByRule), std::uint64_t(1));
        QCOMPARE(refusedInAll(tally), std::uint64_t(1));
    }
}

void TestAdmission::limits_data()
{
    QTest::addColumn<bool>("perAddress"); // else the total limit
    QTest::addColumn<int>("limit");
    for (const int limit : {1, 3}) {
        QTest::addRow("total, N = %d", limit) << false << limit;
        QTest::addRow("per address, N = %d", limit) << true << limit;
    }
}

void TestAdmission::limits()
{
    QFETCH(bool, perAddress);
    QFETCH(int, limit);
    // Only the limit under test is set and the other keeps its default, so that a refusal can be
    // pinned to one reason.
    AdmissionPolicy policy;
    (perAddress ? policy.maxPerAddress : policy.maxConnections) = limit;
    const Refusal reason = perAddress ? Refusal::OverAddressLimit : Refusal::OverTotalLimit;
    RelayHubFixture hub(listeningOn(QStringLiteral("127.0.0.1"), policy));
    const ConnectionTally &tally = hub.server.Socket().tally();
    const QString source = QStringLiteral("127.0.0.2");
    const QString other = QStringLiteral("127.0.0.3");
    const QString destination = QStringLiteral("127.0.0.1");

    // Held by pointer because `in` keeps raw pointers to these clients: when the vector grows,
    // only the unique_ptrs move and the clients stay where they are.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // The clients that should be listed right now. It must follow each arrival and departure
    // below, since relayReachesAll expects the probe at everyone in it.
    std::vector<LoopbackClient *> in;
    for (int i = 0; i < limit; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(source, destination, hub.port()));
        in.push_back(clients.back().get());
        // Waiting for each one in turn makes sure that all N are counted before the next client
        // tries; otherwise the extra one could take a place meant for them.
        QVERIFY(pumpUntil([&] { return hub.connections() == i + 1; }));
    }
    QCOMPARE(refusedInAll(tally), std::uint64_t(0));

    // N + 1 from the same address: refused, and nobody in is dropped.
    LoopbackClient extra(source, destination, hub.port());
    QVERIFY(refusedWithReset(extra));
    QCOMPARE(hub.connections(), limit);
    QCOMPARE(tally.refused(reason), std::uint64_t(1));
    QVERIFY(relayReachesAll(*in.front(), in));

    // From another address: under a per-address limit it is in; under the
    // total limit it is refused as well.
    LoopbackClient neighbour(other, destination, hub.port());
    // With N = 3, a per-address limit now gives 4 listed and one refusal; the total limit leaves 3
    // listed and two refusals.
    if (perAddress) {
        QVERIFY(pumpUntil([&] { return hub.connections() == limit + 1; }));
        in.push_back(&neighbour);
    } else {
        QVERIFY(refusedWithReset(neighbour));
        QCOMPARE(tally.refused(reason), std::uint64_t(2));
    }
    QCOMPARE(refusedInAll(tally), tally.refused(reason));
    QVERIFY(relayReachesAll(*in.front(), in));

    // One leaves; once the hub has seen it go, a new one from the full
    // address is admitted again, and the one after it is refused.
    const int listed = hub.connections();
    clients.front()->closeNow();
    std::erase(in, clients.front().get());
    // The place is free only when the hub has noticed the close. Connecting earlier could get
    // `again` refused on the old count.
    QVERIFY(pumpUntil([&] { return hub.connections() == listed - 1; }));
    LoopbackClient again(source, destination, hub.port());
    QVERIFY(pumpUntil([&] { return hub.connections() == listed; }));
    in.push_back(&again);
    QVERIFY(relayReachesAll(again, in));
    LoopbackClient oneTooMany(source, destination, hub.port());
    QVERIFY(refusedWithReset(oneTooMany));
    QCOMPARE(hub.connections(), listed);
}

void TestAdmission::localAddressInTheSystemsForm_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("IPv4") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("IPv6 any") << "::" << "::";
    QTest::newRow("IPv6 loopback") << "::1" << "::1";
    // The expected text differs from the configured one, which shows that LocalAddress() does not
    // just hand back the setting.
    QTest::newRow("IPv6 written long") << "0:0:0:0:0:0:0:1" << "::1";
    QTest::newRow("IPv4-mapped") << "::ffff:127.0.0.1" << "::ffff:127.0.0.1";
}

void TestAdmission::localAddressInTheSystemsForm()
{
    QFETCH(QString, bind);
    QFETCH(QString, shown);
    if (isIPv6(bind))
        SKIP_WITHOUT_IPV6();
    RelayHubFixture hub(listeningOn(bind));
    QCOMPARE(hub.server.Socket().LocalAddress(), shown);
    QVERIFY(hub.port() != 0);
}

void TestAdmission::dualStackTakesBothFamilies()
{
    SKIP_WITHOUT_IPV6();
    RelayHubFixture hub(listeningOn(QStringLiteral("::")));
    LoopbackClient ipv4(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"), hub.port());
    LoopbackClient ipv6(QStringLiteral("::1"), QStringLiteral("::1"), hub.port());
    QVERIFY(ipv4.connected());
    QVERIFY(ipv6.connected());
    QVERIFY(pumpUntil([&] { return hub.connections() == 2; }));
    // Sent once from each family, so that the relay is shown to cross from IPv4 to IPv6 and back.
    QVERIFY(relayReachesAll(ipv4, {&ipv4, &ipv6}));
    QVERIFY(relayReachesAll(ipv6, {&ipv4, &ipv6}));
}

void TestAdmission::refusedFloodLeavesTheRoomServed()
{
    // Refused connections cost an accept and a close each: a burst of them
    // beside a chatting pair neither enters the list nor stops the relay.
    constexpr int kRefused = 300;
    AdmissionPolicy policy;
    policy.deny = ranges({QStringLiteral("127.0.0.3")});
    RelayHubFixture hub(listeningOn(QStringLiteral("127.0.0.1"), policy));
    auto room = hub.connect(2);
    QCOMPARE(hub.connections(), 2);
    // The refused clients are kept until the end so that the reset can be checked on each of them
    // after the burst.
    std::vector<std::unique_ptr<LoopbackClient>> flood;
    for (int i = 0; i < kRefused; ++i) {
        flood.push_back(
            std::make_unique<LoopbackClient>(QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.1"), hub.port()));
        QVERIFY(flood.back()->connected());
        // True for i = 0, 50, 100, 150, 200 and 250, so the pair exchanges six probes while
        // refusals are still coming in.
        if (i % 50 == 0)
            QVERIFY(relayReachesAll(*room[0], {room[0].get(), room[1].get()}));
    }
    // Waits for exactly 300: a refusal counted twice would overshoot and fail here just as a
    // missing one would.
    QVERIFY(pumpUntil([&] { return hub.server.Socket().tally().refused(Refusal::ByRule) == kRefused; }, 10000));
    QCOMPARE(hub.connections(), 2);
    for (auto &client : flood)
        QVERIFY(refusedWithReset(*client));
    // The other member of the pair sends this time; during the burst it was room[0].
    QVERIFY(relayReachesAll(*room[1], {room[0].get(), room[1].get()}));
}

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_admission.moc"
