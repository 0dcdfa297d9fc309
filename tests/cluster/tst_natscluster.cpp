// A room over a NATS cluster of three servers on loopback, its stream on
// all three (--cluster-replicas 3), every hub given the three URLs: the
// stream's leader killed mid-traffic and started again, a follower killed,
// the server the hubs are on killed. Senders keep their pace throughout and
// a client asks for the history every second. Afterwards the stream, read
// from NATS, holds every sender's messages once each and in order, and
// every client of every hub has received exactly what the stream makes of
// it: its chunks in its order, each history request answered with the log
// of the chunks before it. So nothing is lost, doubled or reordered, and
// the history replies agree across hubs.
//
// And the loss bound of a hub killed with chunks in flight, measured: a
// sender as fast as its hub takes, the hub SIGKILLed; the stream holds the
// sender's first messages, in order and once each, every one it saw echoed
// among them, and lacks only some it never saw echoed.

#include "HubProcess.h"
#include "LoopbackClient.h"
#include "NatsClient.h"
#include "NatsCluster.h"
#include "RoomChecks.h"

#include <QElapsedTimer>
#include <QTest>

#include <csignal>

namespace {

const QString kRoom = QStringLiteral("trio");
const QByteArray kStream = "trelvana-trio";
const QByteArray kChunks = "trelvana.trio.chunks";

// What the stream makes of itself at every client that was in the room from
// its first chunk: each chunk as it is, a history request as the marker and
// the log the chunks before it make; and the senders' messages it holds.
struct StreamModel {
    QByteArray bytes;
    QByteArray text; // every chunk but the requests, joined
    QList<QByteArray> messages;
    int asks = 0; // the '%' bytes of the requests: one a client sent at a time
    QString fault; // what the stream itself holds that it should not
};

StreamModel modelOf(const std::vector<NatsClient::Stored> &stored)
{
    StreamModel model;
    LogModel log;
    QSet<QByteArray> ids;
    for (const NatsClient::Stored &message : stored) {
        if (message.subject != kChunks || message.data.isEmpty())
            continue;
        if (ids.contains(message.id))
            model.fault = QStringLiteral("the stream holds the publish %1 twice").arg(QString::fromLatin1(message.id));
        ids.insert(message.id);
        if (message.data.front() == '%') {
            model.bytes += kMarker + log.text();
            model.asks += int(message.data.count('%'));
            continue;
        }
        model.bytes += message.data;
        model.text += message.data;
        log.append(message.data);
    }
    model.messages = messagesIn(model.text);
    return model;
}

QStringList hubOptions(const QStringList &urls)
{
    return hubArguments(urls, kRoom) + QStringList{"--cluster-replicas", "3"};
}

bool startHubs(HubList &hubs, int count, NatsCluster &nats)
{
    for (int i = 0; i < count; ++i) {
        hubs.push_back(std::make_unique<HubProcess>(hubOptions(nats.urls())));
        QString said;
        if (!announces(*hubs.back(), kRoom, nats.urls().join(u','), &said)) {
            qWarning("hub %d did not start as it should; it said: %s", i, qPrintable(said));
            return false;
        }
    }
    return true;
}

// Every client's bytes from its mark on are the model's from the chunk after
// the room's last sync line on; empty when so.
QString clientsFault(const std::vector<ClientList> &byHub, const std::map<const LoopbackClient *, qsizetype> &from,
                     const QByteArray &model, const QByteArray &lastSync)
{
    const qsizetype after = model.indexOf(lastSync);
    if (after < 0)
        return QStringLiteral("the stream lacks the room's last sync line");
    const QByteArray wanted = model.mid(after + lastSync.size());
    for (std::size_t h = 0; h < byHub.size(); ++h) {
        for (std::size_t i = 0; i < byHub[h].size(); ++i) {
            const LoopbackClient &client = *byHub[h][i];
            const QByteArray got = client.received().mid(from.at(&client));
            if (got != wanted)
                return QStringLiteral("client %1 of hub %2: %3").arg(i).arg(h).arg(firstDifference(got, wanted));
        }
    }
    return {};
}

} // namespace

class TestNatsCluster : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void roomOutlivesAServer_data();
    void roomOutlivesAServer();
    void killedHubLosesOnlyWhatWasInFlight();
    void replicasTheClusterCannotHold();
};

void TestNatsCluster::initTestCase()
{
    QVERIFY2(!HubProcess::binary().isEmpty(), "TRELVANA_BINARY names no hub");
    QVERIFY2(!NatsServer::executable().isEmpty(), "no nats-server on PATH nor in /usr/sbin");
}

void TestNatsCluster::cleanupTestCase()
{
    (void)nats_CloseAndWait(5000);
}

enum class Victim { Leader, Follower, HubsServer };

void TestNatsCluster::roomOutlivesAServer_data()
{
    QTest::addColumn<Victim>("victim");
    QTest::addColumn<bool>("restarted"); // started again mid-traffic, else left down
    QTest::newRow("the stream's leader, started again") << Victim::Leader << true;
    QTest::newRow("a follower") << Victim::Follower << false;
    QTest::newRow("the hubs' own server") << Victim::HubsServer << false;
}

// Three hubs of four clients: two senders each, a client of some hub that
// asks for the history every second, and the rest reading. One server of
// the three is SIGKILLed once the senders are under way.
void TestNatsCluster::roomOutlivesAServer()
{
    QFETCH(Victim, victim);
    QFETCH(bool, restarted);
    NatsCluster nats;
    QVERIFY2(nats.start(), nats.logs().constData());
    HubList hubs;
    QVERIFY2(startHubs(hubs, 3, nats), nats.logs().constData());
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 4, byHub));
    const QByteArray lastSync = "sync-2" + kEnd;
    const auto from = marks(byHub);
    const std::vector<LoopbackClient *> all = everyone(byHub);

    const int leader = nats.leaderOf(kStream);
    QVERIFY2(leader >= 0, nats.logs().constData());
    std::array<int, NatsCluster::kSize> hubsOn{};
    for (int i = 0; i < NatsCluster::kSize; ++i)
        hubsOn[i] = nats.clientsOn(i, QStringLiteral("trelvana"));
    QCOMPARE(hubsOn[0] + hubsOn[1] + hubsOn[2], 3);
    int target = leader;
    for (int i = 0; i < NatsCluster::kSize; ++i) {
        if (victim == Victim::Follower && i != leader && (target == leader || hubsOn[i] < hubsOn[target]))
            target = i;
        if (victim == Victim::HubsServer && hubsOn[i] > hubsOn[target])
            target = i;
    }
    QVERIFY(victim != Victim::Follower || target != leader);
    QVERIFY(victim != Victim::HubsServer || hubsOn[target] > 0);

    PacedSenders senders;
    senders.count = 150;
    senders.intervalMs = 20;
    for (int h = 0; h < 3; ++h) {
        senders.senders.push_back({byHub[h][1].get(), 2 * h});
        senders.senders.push_back({byHub[h][2].get(), 2 * h + 1});
    }
    senders.start();
    int asked = 0;
    // The longest the first reader went without a byte while chunks were due.
    QElapsedTimer sinceBytes;
    sinceBytes.start();
    qsizetype readerHad = 0;
    qint64 longestPause = 0;
    QElapsedTimer killedAt;
    int sentAfterKill = 0; // by the senders while the server was down
    qsizetype readerAtKill = 0;
    // More than was on its way to the first reader at the kill: some 40
    // messages of every sender.
    constexpr qsizetype kGoneOn = 6 * 40 * 100;
    bool startedAgain = false;
    // The senders' pace, the outage and the restart, with room to spare.
    const QDeadlineTimer deadline(2 * kStepMs);
    while (!senders.done() || (restarted && !startedAgain)) {
        QVERIFY(senders.sendDue());
        if (senders.clock.elapsed() >= qint64(asked + 1) * 1000) {
            QVERIFY(byHub[asked % 3][3]->send("%"));
            ++asked;
        }
        pollAll(all, 2);
        if (byHub[0][0]->received().size() != readerHad) {
            readerHad = byHub[0][0]->received().size();
            sinceBytes.start();
        }
        longestPause = std::max(longestPause, sinceBytes.elapsed());
        QVERIFY2(!deadline.hasExpired(), "the senders did not get through their messages in time");
        if (!killedAt.isValid() && senders.sent(0) >= 40) {
            QVERIFY(nats.server(target).stop(SIGKILL));
            killedAt.start();
            sentAfterKill = -senders.sent(5);
            readerAtKill = readerHad;
        }
        // Back once the room has gone on without it: its stream had a new
        // leader, so the start finds a stream that went on.
        if (restarted && !startedAgain && killedAt.isValid() && readerHad > readerAtKill + kGoneOn) {
            sentAfterKill += senders.sent(5);
            QVERIFY(nats.server(target).launch());
            startedAgain = true;
        }
    }
    if (!restarted)
        sentAfterKill += senders.sent(5);
    QVERIFY2(killedAt.isValid() && sentAfterKill > 0, "the senders were not sending while the server was down");
    // A line from a client that never asks for the history (an asker's '%'
    // still in TCP would make it part of a request), once it has reached
    // every client, is past every sender's last message in the stream.
    QVERIFY(byHub[1][0]->send("end" + kEnd));
    QVERIFY(pollUntil(all, [&] {
        return std::all_of(all.begin(), all.end(), [](LoopbackClient *c) { return c->received().contains("end#\n"); });
    }, 3 * kStepMs));

    // The stream as NATS holds it, read from a server that is up, until it
    // holds no request more than the clients have been answered.
    const int reader = (target + 1) % NatsCluster::kSize;
    NatsClient client(nats.server(reader).url());
    QVERIFY2(client.ok(), qPrintable(client.error()));
    StreamModel model = modelOf(client.messages(kStream));
    for (int round = 0; round < 3; ++round) {
        const qsizetype wanted = model.bytes.size() - model.bytes.indexOf(lastSync) - lastSync.size();
        pollUntil(all, [&] {
            return std::all_of(all.begin(), all.end(), [&](LoopbackClient *c) {
                return c->received().size() - from.at(c) >= wanted;
            });
        });
        pollAll(all, 100); // anything repeated after the last would show
        StreamModel again = modelOf(client.messages(kStream));
        if (again.bytes == model.bytes)
            break;
        model = std::move(again);
    }
    QVERIFY2(model.fault.isEmpty(), qPrintable(model.fault));
    const QString order = senderFault(model.messages, senders.counts());
    QVERIFY2(order.isEmpty(), qPrintable(order));
    // Every '%' sent is in one request: two that waited in TCP together
    // (their hub not reading meanwhile) are one read, one request.
    QCOMPARE(model.asks, asked);
    const QString differ = clientsFault(byHub, from, model.bytes, lastSync);
    QVERIFY2(differ.isEmpty(), qPrintable(differ));

    int moved = 0;
    for (auto &hub : hubs) {
        const QByteArray said = hub->standardError();
        QVERIFY2(!said.contains("dropped"), said.constData());
        moved += toldLossAndReturn(*hub);
        QCOMPARE_STATUS(*hub, "trelvana: 4 clients connected");
    }
    // A hub on the killed server lost its link and found another.
    QVERIFY2(moved >= hubsOn[target], qPrintable(QStringLiteral("%1 of the %2 hubs on the killed server moved")
                                                      .arg(moved)
                                                      .arg(hubsOn[target])));
    for (LoopbackClient *c : all)
        QVERIFY(!c->eof());
    qInfo("server n%d killed (%d of the hubs on it); the first hub's reader paused at most %lld ms; %d history requests",
          target, hubsOn[target], static_cast<long long>(longestPause), asked);
}

namespace {

// One flood of sender `id` into a hub of the room, the hub SIGKILLed once
// its echo has flowed a while and at least 500 of its lines are unechoed.
struct Flood {
    int sent = 0;
    int echoed = 0;
    qint64 ms = 0;
};

bool flood(HubProcess &hub, LoopbackClient &reader, int id, Flood &result)
{
    constexpr int kMost = 2'000'000;
    constexpr int kUnechoed = 500;
    LoopbackClient sender(hub.port());
    const std::vector<LoopbackClient *> both{&sender, &reader};
    const QByteArray ready = "ready-" + QByteArray::number(id) + kEnd;
    if (!sender.send(ready) || !pollUntil(both, [&] { return sender.received() == ready; }))
        return false;
    qsizetype scanned = ready.size();
    const auto countEchoes = [&] {
        for (qsizetype at; (at = sender.received().indexOf(kEnd, scanned)) >= 0; scanned = at + kEnd.size())
            ++result.echoed;
    };
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer echoing;
    while (result.sent < kMost && clock.elapsed() < 10000) {
        const QByteArray next = message(id, result.sent);
        const ssize_t n = ::send(sender.fd(), next.constData(), size_t(next.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A message cut by a full socket is finished, however long it waits.
            if (n < next.size() && !sender.send(next.mid(n)))
                return false;
            ++result.sent;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollAll(both, 1);
        } else {
            return false;
        }
        if (result.sent % 64 == 0)
            pollAll(both, 0);
        countEchoes();
        if (!echoing.isValid() && result.echoed > 1000)
            echoing.start();
        if (echoing.isValid() && echoing.elapsed() >= 300 && result.sent - result.echoed >= kUnechoed)
            break;
    }
    result.ms = clock.elapsed();
    hub.signal(SIGKILL);
    if (!hub.waitForExit() || !sender.waitForEof())
        return false;
    // Echoes already on their way when the hub died.
    result.echoed = 0;
    scanned = ready.size();
    countEchoes();
    return true;
}

} // namespace

// One sender writes as fast as its hub takes it, with a reader on a second
// hub; its hub is SIGKILLed once its echo flows and many lines are
// unechoed. What the stream holds of the sender is its messages 0 to m-1,
// once each, in order; every one it saw echoed is among them; what is
// missing it never saw echoed. A busy hub may have relayed all the sender
// wrote in the moment the kill took; it is then started again and flooded
// by a sender of its own, up to three times, until a kill finds lines in
// flight.
void TestNatsCluster::killedHubLosesOnlyWhatWasInFlight()
{
    NatsCluster nats;
    QVERIFY2(nats.start(), nats.logs().constData());
    HubList hubs;
    QVERIFY2(startHubs(hubs, 2, nats), nats.logs().constData());
    LoopbackClient reader(hubs[1]->port());
    std::vector<Flood> floods;
    for (int id = 0; id < 3 && (floods.empty() || floods.back().echoed == floods.back().sent); ++id) {
        if (id > 0) {
            hubs[0] = std::make_unique<HubProcess>(hubOptions(nats.urls()));
            QString said;
            QVERIFY2(announces(*hubs[0], kRoom, nats.urls().join(u','), &said), qPrintable(said));
        }
        floods.emplace_back();
        QVERIFY(flood(*hubs[0], reader, id, floods.back()));
    }
    // What the killed hub had written to NATS is in the stream a moment
    // later, or never.
    QTest::qWait(500);

    NatsClient client(nats.server(0).url());
    QVERIFY2(client.ok(), qPrintable(client.error()));
    const std::vector<NatsClient::Stored> stored = client.messages(kStream);
    const StreamModel model = modelOf(stored);
    QVERIFY2(model.fault.isEmpty(), qPrintable(model.fault));
    // Each flood's lines, up to the next flood's ready line: the last chunk
    // of a killed hub may end inside a line, which no later byte completes.
    QList<QByteArray> lines;
    qsizetype from = 0;
    for (int id = 1; id <= int(floods.size()); ++id) {
        const qsizetype next = id < int(floods.size())
                                   ? model.text.indexOf("ready-" + QByteArray::number(id) + kEnd, from)
                                   : model.text.size();
        QVERIFY(next >= from);
        lines += messagesIn(model.text.mid(from, next - from));
        from = next;
    }
    std::map<int, int> held;
    for (const QByteArray &line : lines) {
        if (line.startsWith('S'))
            ++held[line.mid(1, line.indexOf('.') - 1).toInt()];
    }
    const QString order = senderFault(lines, held);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    for (int id = 0; id < int(floods.size()); ++id) {
        const Flood &f = floods[std::size_t(id)];
        QVERIFY2(held[id] >= f.echoed, "a message the sender saw echoed is not in the stream");
        QVERIFY2(held[id] <= f.sent, "the stream holds more than was sent");
        qInfo("flood %d: sent %d messages in %lld ms; the stream holds %d of them; the sender had seen %d echoed; "
              "%d stored but not echoed, %d lost",
              id, f.sent, static_cast<long long>(f.ms), held[id], f.echoed, held[id] - f.echoed, f.sent - held[id]);
    }
    QVERIFY2(floods.back().echoed < floods.back().sent, "nothing was in flight at any kill: the bound was not exercised");
    // The reader on the other hub has the stream, no more and no less.
    QVERIFY(pollUntil({&reader}, [&] { return reader.received().size() >= model.bytes.size(); }));
    pollAll({&reader}, 100);
    QVERIFY2(reader.received() == model.bytes, qPrintable(firstDifference(reader.received(), model.bytes)));
    QCOMPARE(client.messages(kStream).size(), stored.size());
}

// Five replicas on three servers: the hub names the cluster, the count and
// why, and gives up; on one NATS cluster of three, three replicas are
// what a hub asked for.
void TestNatsCluster::replicasTheClusterCannotHold()
{
    NatsCluster nats;
    QVERIFY2(nats.start(), nats.logs().constData());
    HubProcess hub(hubArguments({nats.server(1).url()}, kRoom) + QStringList{"--cluster-replicas", "5"});
    QVERIFY2(hub.waitForExit(kStepMs), "the hub neither started nor gave up");
    QCOMPARE(hub.exitCode(), 1);
    const QByteArray said = hub.standardError();
    QVERIFY2(said.contains("cannot open the room's stream trelvana-trio with 5 replicas: the NATS cluster at "
                           + nats.server(1).url().toUtf8() + " has fewer JetStream servers to hold them"),
             said.constData());

    HubList hubs;
    QVERIFY2(startHubs(hubs, 1, nats), nats.logs().constData());
    NatsClient client(nats.server(2).url());
    QVERIFY2(client.ok(), qPrintable(client.error()));
    jsStreamInfo *info = nullptr;
    QCOMPARE(js_GetStreamInfo(&info, client.js(), kStream.constData(), nullptr, nullptr), NATS_OK);
    const int64_t replicas = info->Config->Replicas;
    const int peers = info->Cluster ? info->Cluster->ReplicasLen + 1 : 1; // the leader and the others
    jsStreamInfo_Destroy(info);
    QCOMPARE(replicas, int64_t(3));
    QCOMPARE(peers, 3);
    // A hub that asks for one finds three, says so, and joins.
    HubProcess other(hubArguments(nats.urls(), kRoom));
    QString told;
    QVERIFY2(announces(other, kRoom, nats.urls().join(u','), &told), qPrintable(told));
    QVERIFY2(other.standardError().contains("was made with other settings, used as they are: 3 replicas (not 1 "
                                            "replica), file storage, "),
             other.standardError().constData());
}

QTEST_GUILESS_MAIN(TestNatsCluster)
#include "tst_natscluster.moc"
