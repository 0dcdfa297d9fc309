// One room across several hubs, ordered by one NATS JetStream stream,
// against the built binary and a nats-server of each case's own: every
// client of every hub receives the same bytes, each sender's in its order;
// history replies agree across hubs and are the log the relay's rules make
// of that stream; a restarted nats-server, a killed hub, one hub's link cut
// and a republished chunk lose or repeat nothing; and a hub that cannot
// reach NATS, or is refused, says so and exits without telling its secrets.

#include "CredentialsText.h"
#include "HeldPort.h"
#include "HubProcess.h"
#include "LoopbackClient.h"
#include "NatsClient.h"
#include "NatsServer.h"
#include "RoomChecks.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <nats/nats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A TCP relay between one hub and the nats-server that the case can cut:
// the hub's connection closed and its new ones refused (nothing listens on
// the port) until the case restores it on the same port. It runs on a
// thread of its own, so it goes on relaying whatever the case waits on.
class CuttableProxy {
public:
    explicit CuttableProxy(quint16 upstream) : upstream_(upstream)
    {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listener_ = listenOn(0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (listener_ >= 0 && ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CuttableProxy()
    {
        command(Command::Stop);
        thread_.join();
        ::close(wake_);
    }
    CuttableProxy(const CuttableProxy &) = delete;
    CuttableProxy &operator=(const CuttableProxy &) = delete;

    quint16 port() const { return port_; }
    bool cut() { return command(Command::Cut); }
    bool restore() { return command(Command::Restore); }

private:
    enum class Command { None, Cut, Restore, Stop };
    struct Pair {
        int down; // the hub's side
        int up;   // the server's side
        QByteArray toDown, toUp;
    };

    static int listenOn(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    bool command(Command what)
    {
        std::unique_lock lock(mutex_);
        pending_ = what;
        answered_ = false;
        const quint64 one = 1;
        (void)!::write(wake_, &one, sizeof one);
        answeredChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_; });
        return answered_ && succeeded_;
    }
    void answer(bool succeeded)
    {
        std::lock_guard lock(mutex_);
        succeeded_ = succeeded;
        answered_ = true;
        pending_ = Command::None;
        answeredChanged_.notify_all();
    }
    void closeAll()
    {
        for (Pair &pair : pairs_) {
            ::close(pair.down);
            ::close(pair.up);
        }
        pairs_.clear();
    }
    void accept()
    {
        const int down = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (down < 0)
            return;
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(upstream_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(up);
            ::close(down);
            return;
        }
        fcntl(up, F_SETFL, fcntl(up, F_GETFL) | O_NONBLOCK);
        pairs_.push_back({down, up, {}, {}});
    }
    // Moves what `from` has to `to`'s queue and sends what the queue can;
    // false once either side has closed.
    static bool shuttle(int from, bool readable, QByteArray &queue, int to)
    {
        if (readable) {
            char buffer[65536];
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                queue.append(buffer, n);
        }
        while (!queue.isEmpty()) {
            const ssize_t n = ::send(to, queue.constData(), size_t(queue.size()), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            queue.remove(0, n);
        }
        return true;
    }
    void run()
    {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Pair &pair : pairs_) {
                fds.push_back({pair.down, short(POLLIN | (pair.toDown.isEmpty() ? 0 : POLLOUT)), 0});
                fds.push_back({pair.up, short(POLLIN | (pair.toUp.isEmpty() ? 0 : POLLOUT)), 0});
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 1000) < 0 && errno != EINTR)
                return;
            if (fds[0].revents & POLLIN) {
                quint64 count = 0;
                (void)!::read(wake_, &count, sizeof count);
                Command what;
                {
                    std::lock_guard lock(mutex_);
                    what = pending_;
                }
                switch (what) {
                case Command::Cut:
                    closeAll();
                    ::close(listener_);
                    listener_ = -1;
                    answer(true);
                    continue;
                case Command::Restore:
                    if (listener_ < 0)
                        listener_ = listenOn(port_);
                    answer(listener_ >= 0);
                    continue;
                case Command::Stop:
                    closeAll();
                    if (listener_ >= 0)
                        ::close(listener_);
                    answer(true);
                    return;
                case Command::None:
                    break;
                }
            }
            // Pairs accepted now were not polled: they wait for the next turn.
            const std::size_t polled = pairs_.size();
            if (listener_ >= 0 && (fds[1].revents & POLLIN))
                accept();
            for (std::size_t i = 0; i < polled; ++i) {
                Pair &pair = pairs_[i];
                const short downEvents = fds[2 + 2 * i].revents;
                const short upEvents = fds[3 + 2 * i].revents;
                const bool open = shuttle(pair.down, downEvents & (POLLIN | POLLHUP | POLLERR), pair.toUp, pair.up)
                    && shuttle(pair.up, upEvents & (POLLIN | POLLHUP | POLLERR), pair.toDown, pair.down);
                if (!open) {
                    ::close(pair.down);
                    ::close(pair.up);
                    pair.down = pair.up = -1;
                }
            }
            std::erase_if(pairs_, [](const Pair &pair) { return pair.down < 0; });
        }
    }

    const quint16 upstream_;
    quint16 port_ = 0;
    int wake_ = -1;
    int listener_ = -1;
    std::vector<Pair> pairs_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable answeredChanged_;
    Command pending_ = Command::None;
    bool answered_ = false;
    bool succeeded_ = false;
};


} // namespace

class TestCluster : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void threeHubsShareOneStream();
    void natsServerRestartsMidStream();
    void killedHubRebuildsItsLog();
    void oneHubsLinkCut();
    void republishedChunkComesOnce();
    void hubsOfANewRoomStartTogether();
    void purgedStreamStartsEmpty();
    void clearPointPastTheEndIsNone();
    void refusedChunkIsSentAgain();
    void linkOverTls_data();
    void linkOverTls();
    void severalServerUrls_data();
    void severalServerUrls();
    void startWithoutNats_data();
    void startWithoutNats();
    void credentialsFile_data();
    void credentialsFile();

private:
    // Starts `count` hubs on `room` over `nats`, each checked to have said
    // where it listens and that it carries the room.
    bool startHubs(HubList &hubs, int count, const NatsServer &nats, const QString &room)
    {
        for (int i = 0; i < count; ++i) {
            hubs.push_back(std::make_unique<HubProcess>(hubArguments({nats.url()}, room)));
            QString said;
            if (!announces(*hubs.back(), room, nats.port(), &said)) {
                qWarning("hub %d did not start as it should; it said: %s", i, qPrintable(said));
                return false;
            }
        }
        return true;
    }
};

void TestCluster::initTestCase()
{
    QVERIFY2(!HubProcess::binary().isEmpty(), "TRELVANA_BINARY names no hub");
    QVERIFY2(!NatsServer::executable().isEmpty(), "no nats-server on PATH nor in /usr/sbin");
}

void TestCluster::cleanupTestCase()
{
    (void)nats_CloseAndWait(5000);
}

// Three hubs of 100 clients each; two senders on every hub send at once,
// and ask for the history now and then, as does a client of each hub at the
// end. Every client ends with the same bytes; the first client of the first
// hub, in from the stream's start, has every message once in its sender's
// order, and every history reply is the log those messages make, cleared
// past 200 rows more than once on the way.
void TestCluster::threeHubsShareOneStream()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("Order_of-3");
    HubList hubs;
    QVERIFY(startHubs(hubs, 3, nats, room));
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 100, byHub));
    for (auto &hub : hubs)
        QCOMPARE_STATUS(*hub, "trelvana: 100 clients connected");
    LoopbackClient &observer = *byHub[0][0];
    const QByteArray observerStart = observer.received();
    QVERIFY2(observerStart.startsWith("sync-0#\n"), printable(observerStart).constData());
    const auto from = marks(byHub);

    constexpr int kCount = 60;
    EchoRun run(everyone(byHub));
    std::map<int, int> counts;
    for (int h = 0; h < 3; ++h) {
        for (int k = 0; k < 2; ++k) {
            const int id = 2 * h + k;
            // Requests at different points for each sender, some at once.
            run.add(byHub[h][1 + k].get(), id, kCount, {7 + 5 * id, 30, 41 + 2 * id});
            counts[id] = kCount;
        }
    }
    QVERIFY2(run.run(), qPrintable(run.progress()));
    // One more from a client of each hub that sent nothing.
    for (int h = 0; h < 3; ++h)
        QVERIFY(run.ask(byHub[h][3].get(), {&observer, byHub[1][50].get(), byHub[2][99].get()}));
    const qsizetype total = observer.received().size() - from.at(&observer);
    QVERIFY(pollUntil(everyone(byHub), [&] {
        for (const ClientList &clients : byHub) {
            for (const auto &client : clients) {
                if (client->received().size() - from.at(client.get()) < total)
                    return false;
            }
        }
        return true;
    }));
    pollAll(everyone(byHub), 100); // anything repeated after the last would show
    const QString differ = streamsDiffer(byHub, observer, from.at(&observer), from);
    QVERIFY2(differ.isEmpty(), qPrintable(differ));

    const Replay seen = replay(observer.received());
    QVERIFY2(seen.fault.isEmpty(), qPrintable(seen.fault));
    const QString order = senderFault(seen.messages, counts);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    QCOMPARE(seen.messages.size(), qsizetype(3 + 6 * kCount));
    QCOMPARE(seen.replies, run.requests());
    QCOMPARE(run.requests(), 6 * 3 + 3);
    QVERIFY2(seen.clears >= 2, "the run is too short to clear the log twice");
    for (int h = 0; h < 3; ++h) {
        for (const auto &client : byHub[h])
            QVERIFY(!client->eof());
    }
}

// The server stops (SIGTERM) and starts again on its port and store while
// two clients of each hub keep sending. The hubs keep their clients, say the
// link went and came back, and afterwards every client has the same bytes:
// every message once, each sender's in order.
void TestCluster::natsServerRestartsMidStream()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("restart");
    HubList hubs;
    QVERIFY(startHubs(hubs, 3, nats, room));
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 10, byHub));
    for (auto &hub : hubs)
        QCOMPARE_STATUS(*hub, "trelvana: 10 clients connected");
    const auto from = marks(byHub);
    const std::vector<LoopbackClient *> all = everyone(byHub);
    LoopbackClient &observer = *byHub[0][0];

    PacedSenders senders;
    senders.count = 100;
    senders.intervalMs = 25;
    for (int h = 0; h < 3; ++h) {
        senders.senders.push_back({byHub[h][1].get(), 2 * h});
        senders.senders.push_back({byHub[h][2].get(), 2 * h + 1});
    }
    senders.start();
    enum { Sending, Stopping, Stopped, Restarted } phase = Sending;
    QElapsedTimer stoppedAt;
    int sentBeforeStop = 0;
    int sentBeforeStart = 0;
    const QDeadlineTimer deadline(kStepMs);
    while (!(phase == Restarted && senders.done())) {
        QVERIFY(senders.sendDue());
        pollAll(all, 2);
        QVERIFY2(!deadline.hasExpired(), "the senders did not get through their messages in time");
        switch (phase) {
        case Sending:
            if (senders.sent(0) >= 30) {
                sentBeforeStop = senders.sent(5);
                nats.signal(SIGTERM);
                phase = Stopping;
            }
            break;
        case Stopping:
            if (!nats.running()) {
                stoppedAt.start();
                phase = Stopped;
            }
            break;
        case Stopped:
            // Down long enough for every hub to see it go.
            if (stoppedAt.elapsed() >= 1500) {
                sentBeforeStart = senders.sent(5);
                QVERIFY(nats.launch());
                phase = Restarted;
            }
            break;
        case Restarted:
            break;
        }
    }
    QVERIFY2(sentBeforeStart > sentBeforeStop && sentBeforeStart < senders.count,
             "the senders were not sending while the server was down");
    const int total = 6 * senders.count;
    const bool allCame = pollUntil(all, [&] {
        return observer.received().mid(from.at(&observer)).count(kEnd) >= total;
    });
    // A line after the rest, so that a repeat that came late shows too.
    QVERIFY(byHub[0][3]->send("end" + kEnd));
    QVERIFY(pollUntil(all, [&] {
        return std::all_of(all.begin(), all.end(), [](LoopbackClient *c) { return c->received().endsWith("end#\n"); });
    }));
    const QString order = senderFault(messagesIn(observer.received().mid(from.at(&observer))), senders.counts());
    QVERIFY2(order.isEmpty(), qPrintable(order));
    QVERIFY(allCame);
    const QString differ = streamsDiffer(byHub, observer, from.at(&observer), from);
    QVERIFY2(differ.isEmpty(), qPrintable(differ));
    for (auto &hub : hubs) {
        QVERIFY2(toldLossAndReturn(*hub), printable(hub->standardError()).constData());
        QCOMPARE_STATUS(*hub, "trelvana: 10 clients connected");
    }
    for (LoopbackClient *client : all)
        QVERIFY(!client->eof());
}

// A hub killed (SIGKILL) and started again with the same arguments, after
// the log has been cleared and while the room went on without it: a new
// client of it asks for the history and gets the log, byte for byte what a
// client of the other hub gets, and nothing of the stream before.
void TestCluster::killedHubRebuildsItsLog()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("rebuilt");
    HubList hubs;
    QVERIFY(startHubs(hubs, 2, nats, room));
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 3, byHub));
    LoopbackClient &observer = *byHub[0][0];

    {
        EchoRun run(everyone(byHub));
        run.add(byHub[0][1].get(), 0, 110, {50});
        run.add(byHub[1][1].get(), 1, 110, {80});
        QVERIFY2(run.run(), qPrintable(run.progress()));
    }
    hubs[1]->signal(SIGKILL);
    QVERIFY(hubs[1]->waitForExit());
    for (const auto &client : byHub[1])
        QVERIFY(client->waitForEof());
    byHub[1].clear();
    {
        EchoRun run(everyone(byHub));
        run.add(byHub[0][2].get(), 2, 25);
        QVERIFY2(run.run(), qPrintable(run.progress()));
    }
    // The run ends when the sender has its own last message back; the
    // observer, served in the same pass, may not have been read yet.
    QVERIFY(pollUntil(everyone(byHub), [&] { return observer.received().endsWith(message(2, 24)); }));
    const Replay before = replay(observer.received());
    QVERIFY2(before.fault.isEmpty(), qPrintable(before.fault));
    QVERIFY2(before.clears >= 1 && !before.log.isEmpty(), "the log was never cleared, or is empty");
    const QString order = senderFault(before.messages, {{0, 110}, {1, 110}, {2, 25}});
    QVERIFY2(order.isEmpty(), qPrintable(order));

    hubs[1] = std::make_unique<HubProcess>(hubArguments({nats.url()}, room));
    QString said;
    QVERIFY2(announces(*hubs[1], room, nats.port(), &said), qPrintable(said));
    LoopbackClient newcomer(hubs[1]->port());
    QVERIFY(newcomer.connected());
    QVERIFY(newcomer.send("%"));
    const QByteArray reply = kMarker + before.log;
    const std::vector<LoopbackClient *> watch{&observer, &newcomer};
    const qsizetype observed = observer.received().size();
    const bool came = pollUntil(watch, [&] {
        return newcomer.received().size() >= reply.size() && observer.received().size() >= observed + reply.size();
    });
    pollAll(watch, 100);
    // What came, even when too little did, is what tells.
    QVERIFY2(newcomer.received() == reply, qPrintable(firstDifference(newcomer.received(), reply)));
    QVERIFY2(observer.received().mid(observed) == reply,
             qPrintable(firstDifference(observer.received().mid(observed), reply)));
    QVERIFY(came);
    // And the hub is back in the room both ways.
    QVERIFY(newcomer.send("back" + kEnd));
    QVERIFY(pollUntil(watch, [&] {
        return newcomer.received().endsWith("back#\n") && observer.received().endsWith("back#\n");
    }));
    QCOMPARE(newcomer.received(), QByteArray(reply + "back#\n"));
}

// The third hub reaches NATS through a proxy of the case's own, which cuts
// its link (its connection closed, new ones refused) for a few seconds. A
// proxy rather than SIGSTOP on the server: a stopped server would cut every
// hub, and the point is that the others go on. During the cut the other
// hubs' clients keep sending and receiving; the cut hub keeps its clients
// and relays nothing, since nothing reaches it from the stream, while its
// own clients keep sending into their TCP connections. Once the link is
// back every client has the same bytes, every message once, in order.
void TestCluster::oneHubsLinkCut()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    CuttableProxy proxy(nats.port());
    QVERIFY(proxy.port() != 0);
    const QString room = QStringLiteral("cut");
    HubList hubs;
    QVERIFY(startHubs(hubs, 2, nats, room));
    hubs.push_back(std::make_unique<HubProcess>(hubArguments({natsUrl(proxy.port())}, room)));
    QString said;
    QVERIFY2(announces(*hubs[2], room, proxy.port(), &said), qPrintable(said));
    HubProcess &cutHub = *hubs[2];
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 8, byHub));
    const auto from = marks(byHub);
    const std::vector<LoopbackClient *> all = everyone(byHub);
    LoopbackClient &observer = *byHub[0][0];
    LoopbackClient &cutObserver = *byHub[2][0];

    PacedSenders senders;
    senders.count = 90;
    senders.intervalMs = 25;
    senders.senders = {{byHub[0][1].get(), 0}, {byHub[1][1].get(), 1}, {byHub[2][1].get(), 2}, {byHub[2][2].get(), 3}};
    const auto othersAt = [&](const LoopbackClient &client) {
        const QList<QByteArray> seen = messagesIn(client.received().mid(from.at(&client)));
        return std::count_if(seen.begin(), seen.end(), [](const QByteArray &m) { return m.startsWith("S0.") || m.startsWith("S1."); });
    };
    const auto cutOnesAt = [&](const LoopbackClient &client) {
        const QList<QByteArray> seen = messagesIn(client.received().mid(from.at(&client)));
        return std::count_if(seen.begin(), seen.end(), [](const QByteArray &m) { return m.startsWith("S2.") || m.startsWith("S3."); });
    };
    // Waits, sending what is due meanwhile, until `done` holds; false when
    // the time ran out or a send failed.
    bool sendsFailed = false;
    const auto sendingUntil = [&](const std::function<bool()> &done) {
        return pollUntil(all, [&] {
            sendsFailed = sendsFailed || !senders.sendDue();
            return sendsFailed || done();
        }) && !sendsFailed;
    };
    senders.start();
    QVERIFY(sendingUntil([&] { return senders.sent(0) >= 15; }));
    const int cutSentBefore = senders.sent(3);
    QVERIFY(proxy.cut());
    QElapsedTimer cutFor;
    cutFor.start();
    QVERIFY2(sendingUntil([&] { return cutHub.standardError().contains(kLinkLost); }),
             printable(cutHub.standardError()).constData());
    // Deliveries that were under way when the link went have a second to
    // land; from then on nothing can reach the cut hub.
    QElapsedTimer lostFor;
    lostFor.start();
    QVERIFY(sendingUntil([&] { return lostFor.elapsed() >= 1000; }));
    const QByteArray cutSeen = cutObserver.received();
    const qsizetype cutOnesBefore = cutOnesAt(observer);
    // The other hubs go on: all their senders' messages reach their clients
    // while the cut lasts.
    QVERIFY2(sendingUntil([&] {
                 return senders.done() && othersAt(observer) == 2 * senders.count
                     && othersAt(*byHub[1][5]) == 2 * senders.count;
             }),
             qPrintable(QStringLiteral("%1 of the other hubs' messages came").arg(othersAt(observer))));
    QVERIFY(pollUntil(all, [&] { return cutFor.elapsed() >= 3000; }));
    QVERIFY2(senders.sent(3) > cutSentBefore, "the cut hub's clients sent nothing during the cut");
    QCOMPARE(cutOnesAt(observer), cutOnesBefore);
    QVERIFY2(cutObserver.received() == cutSeen, "the cut hub relayed what no stream gave it");
    for (const auto &client : byHub[2])
        QVERIFY(!client->eof());
    QVERIFY(proxy.restore());

    const int total = 4 * senders.count;
    const bool allCame = pollUntil(all, [&] { return observer.received().mid(from.at(&observer)).count(kEnd) >= total; });
    QVERIFY(byHub[2][3]->send("end" + kEnd));
    QVERIFY(pollUntil(all, [&] {
        return std::all_of(all.begin(), all.end(), [](LoopbackClient *c) { return c->received().endsWith("end#\n"); });
    }));
    const QString order = senderFault(messagesIn(observer.received().mid(from.at(&observer))), senders.counts());
    QVERIFY2(order.isEmpty(), qPrintable(order));
    QVERIFY(allCame);
    const QString differ = streamsDiffer(byHub, observer, from.at(&observer), from);
    QVERIFY2(differ.isEmpty(), qPrintable(differ));
    QVERIFY2(toldLossAndReturn(cutHub), printable(cutHub.standardError()).constData());
    for (int h = 0; h < 2; ++h)
        QVERIFY2(!hubs[h]->standardError().contains(kLinkLost), printable(hubs[h]->standardError()).constData());
    for (auto &hub : hubs)
        QCOMPARE_STATUS(*hub, "trelvana: 8 clients connected");
}

// What the stream holds is what clients get, once per stream message: two
// equal chunks from one client are two messages with ids of their own; a
// hub's chunk published again with its id, and a chunk the case publishes
// twice with one id, are duplicates the stream drops, and no client gets
// them twice, nor does the log hold them twice. The stream is where and as
// the hubs agree: trelvana-ROOM, taking both subjects, on file.
void TestCluster::republishedChunkComesOnce()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("dup");
    const QByteArray stream = "trelvana-" + room.toUtf8();
    const QByteArray chunks = "trelvana." + room.toUtf8() + ".chunks";
    HubList hubs;
    QVERIFY(startHubs(hubs, 2, nats, room));
    std::vector<ClientList> byHub;
    QVERIFY(fillRoom(hubs, 2, byHub));
    const std::vector<LoopbackClient *> all = everyone(byHub);
    const auto from = marks(byHub);
    LoopbackClient &observer = *byHub[0][0];
    const auto allHave = [&](const QByteArray &line, int times) {
        return pollUntil(all, [&] {
            return std::all_of(all.begin(), all.end(), [&](LoopbackClient *c) {
                return c->received().mid(from.at(c)).count(line) == times;
            });
        });
    };
    QVERIFY(observer.send("twice" + kEnd));
    QVERIFY(allHave("twice#\n", 1));
    QVERIFY(observer.send("twice" + kEnd));
    QVERIFY(allHave("twice#\n", 2));

    NatsClient client(nats.url());
    QVERIFY2(client.ok(), qPrintable(client.error()));
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus found = js_GetStreamInfo(&info, client.js(), stream.constData(), nullptr, &code);
    QByteArray name;
    QSet<QByteArray> subjects;
    bool fileStorage = false;
    if (found == NATS_OK) {
        name = info->Config->Name;
        for (int i = 0; i < info->Config->SubjectsLen; ++i)
            subjects.insert(info->Config->Subjects[i]);
        fileStorage = info->Config->Storage == js_FileStorage;
        jsStreamInfo_Destroy(info);
    }
    QCOMPARE(found, NATS_OK);
    QCOMPARE(name, stream);
    // Exactly these: anything else published under the room's name stays out.
    QCOMPARE(subjects, (QSet<QByteArray>{chunks, "trelvana." + room.toUtf8() + ".clears"}));
    QVERIFY(fileStorage);

    std::vector<NatsClient::Stored> held;
    for (const auto &stored : client.messages(stream)) {
        if (stored.subject == chunks)
            held.push_back(stored);
    }
    QCOMPARE(held.size(), std::size_t(4)); // the two sync lines and the two equal chunks
    QSet<QByteArray> ids;
    for (const auto &stored : held) {
        QVERIFY2(!stored.id.isEmpty(), "a chunk in the stream has no Nats-Msg-Id");
        ids.insert(stored.id);
    }
    QCOMPARE(ids.size(), qsizetype(4));
    QCOMPARE(held.back().data, QByteArray("twice" + kEnd));

    bool duplicate = false;
    QVERIFY2(client.publish(chunks, held.back().data, held.back().id, &duplicate), qPrintable(client.error()));
    QVERIFY2(duplicate, "the stream did not take a hub's chunk published again with its id for a duplicate");
    QVERIFY2(client.publish(chunks, "outside" + kEnd, "case-outside-1", &duplicate), qPrintable(client.error()));
    QVERIFY(!duplicate);
    QVERIFY2(client.publish(chunks, "outside" + kEnd, "case-outside-1", &duplicate), qPrintable(client.error()));
    QVERIFY(duplicate);
    QVERIFY(byHub[1][1]->send("after" + kEnd));
    QVERIFY(allHave("after#\n", 1));
    QVERIFY(byHub[1][0]->send("%"));
    QVERIFY(allHave(kMarker, 1));
    const QByteArray log = "sync-0#\n\r\nsync-1#\n\r\ntwice#\n\r\ntwice#\n\r\noutside#\n\r\nafter#\n\r\n";
    const QByteArray wanted = "twice#\ntwice#\noutside#\nafter#\n" + kMarker + log;
    QVERIFY(pollUntil(all, [&] {
        return std::all_of(all.begin(), all.end(), [&](LoopbackClient *c) { return c->received().size() - from.at(c) >= wanted.size(); });
    }));
    pollAll(all, 100);
    for (LoopbackClient *c : all) {
        const QByteArray got = c->received().mid(from.at(c));
        QVERIFY2(got == wanted, qPrintable(firstDifference(got, wanted)));
    }
}

void TestCluster::severalServerUrls_data()
{
    QTest::addColumn<bool>("repeated");
    QTest::addColumn<QString>("room");
    QTest::newRow("--cluster twice") << true << QStringLiteral("urls");
    QTest::newRow("comma-separated") << false << QStringLiteral("urls");
    QTest::newRow("the default room") << false << QString();
}

// A hub given a URL where nothing listens besides the server's takes the
// server, and shares the room with a hub given that server alone; it names
// the servers it was given, in their order. Without --room the room is
// "trelvana".
void TestCluster::severalServerUrls()
{
    QFETCH(bool, repeated);
    QFETCH(QString, room);
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const HeldPort dead(HeldPort::Mode::Refusing);
    QVERIFY(dead.port() != 0);
    const QStringList urls = repeated ? QStringList{natsUrl(dead.port()), nats.url()}
                                      : QStringList{natsUrl(dead.port()) + u',' + nats.url()};
    const QString named = room.isEmpty() ? QStringLiteral("trelvana") : room;
    HubList hubs;
    hubs.push_back(std::make_unique<HubProcess>(hubArguments(urls, room)));
    QString said;
    QVERIFY2(announces(*hubs[0], named, natsUrl(dead.port()) + u',' + nats.url(), &said), qPrintable(said));
    hubs.push_back(std::make_unique<HubProcess>(hubArguments({nats.url()}, named)));
    QVERIFY2(announces(*hubs[1], named, nats.port(), &said), qPrintable(said));
    LoopbackClient first(hubs[0]->port());
    LoopbackClient second(hubs[1]->port());
    const std::vector<LoopbackClient *> both{&first, &second};
    QVERIFY(first.send("one" + kEnd));
    QVERIFY(pollUntil(both, [&] { return first.received() == "one#\n" && second.received() == "one#\n"; }));
    QVERIFY(second.send("two" + kEnd));
    QVERIFY(pollUntil(both, [&] { return first.received() == "one#\ntwo#\n" && second.received() == "one#\ntwo#\n"; }));
    NatsClient client(nats.url());
    QVERIFY2(client.ok(), qPrintable(client.error()));
    int chunks = 0;
    for (const auto &stored : client.messages("trelvana-" + named.toUtf8()))
        chunks += stored.subject == "trelvana." + named.toUtf8() + ".chunks";
    QCOMPARE(chunks, 2);
}

void TestCluster::startWithoutNats_data()
{
    QTest::addColumn<QStringList>("server");   // the server's options; no server at all when empty
    QTest::addColumn<QString>("credentials"); // before the host in the hub's URL
    QTest::addColumn<QStringList>("more");    // the hub's further options
    QTest::addColumn<QString>("said");        // in the report, after the stream's or server's name; empty: admitted
    QTest::addColumn<QStringList>("secrets"); // what the hub must never print

    const QStringList token{"--auth", "SECRET_TOKEN"};
    const QStringList password{"--user", "alice", "--pass", "S3CRET_PASS"};
    const QString unreachable = QStringLiteral("cannot reach NATS at nats://127.0.0.1:%1: ");
    QTest::newRow("nothing listens") << QStringList() << QString() << QStringList() << unreachable << QStringList();
    QTest::newRow("nothing listens, a password in the URL")
        << QStringList() << QStringLiteral("alice:S3CRET_PASS") << QStringList() << unreachable
        << QStringList{"S3CRET_PASS"};
    QTest::newRow("nothing listens, a token in the URL")
        << QStringList() << QStringLiteral("SECRET_TOKEN") << QStringList() << unreachable << QStringList{"SECRET_TOKEN"};
    QTest::newRow("the right token") << token << QStringLiteral("SECRET_TOKEN") << QStringList() << QString()
                                     << QStringList{"SECRET_TOKEN"};
    QTest::newRow("a wrong token") << token << QStringLiteral("WRONG_TOKEN") << QStringList() << unreachable
                                   << QStringList{"SECRET_TOKEN", "WRONG_TOKEN"};
    QTest::newRow("no token") << token << QString() << QStringList() << unreachable << QStringList{"SECRET_TOKEN"};
    QTest::newRow("the right password") << password << QStringLiteral("alice:S3CRET_PASS") << QStringList()
                                        << QString() << QStringList{"S3CRET_PASS"};
    QTest::newRow("a wrong password") << password << QStringLiteral("alice:WRONG_PASS") << QStringList()
                                      << unreachable << QStringList{"S3CRET_PASS", "WRONG_PASS"};
    QTest::newRow("a server without JetStream")
        << QStringList{"-js=false"} << QString() << QStringList()
        << QStringLiteral("cannot open the room's stream trelvana-door: JetStream is not enabled on the NATS server at "
                          "nats://127.0.0.1:%1 ")
        << QStringList();
    QTest::newRow("a server without JetStream, a token in the URL")
        << QStringList{"-js=false", "--auth", "SECRET_TOKEN"} << QStringLiteral("SECRET_TOKEN") << QStringList()
        << QStringLiteral("cannot open the room's stream trelvana-door: JetStream is not enabled on the NATS server at "
                          "nats://127.0.0.1:%1 ")
        << QStringList{"SECRET_TOKEN"};
    QTest::newRow("three replicas on one server")
        << QStringList{"--auth", "SECRET_TOKEN"} << QStringLiteral("SECRET_TOKEN")
        << QStringList{"--cluster-replicas", "3"}
        << QStringLiteral("cannot open the room's stream trelvana-door with 3 replicas: the NATS server at "
                          "nats://127.0.0.1:%1 is in no JetStream cluster")
        << QStringList{"SECRET_TOKEN"};
    QTest::newRow("one replica on one server") << token << QStringLiteral("SECRET_TOKEN")
                                               << QStringList{"--cluster-replicas", "1"} << QString()
                                               << QStringList{"SECRET_TOKEN"};
}

// A hub that cannot reach NATS, or that NATS turns away, or that finds no
// JetStream there, or one that cannot hold the replicas asked for, reports
// it in the start-up failure's form, naming the URL without its
// credentials, prints no listening line, and exits with 1 in bounded time;
// one that is let in works. Neither ever prints a password or token.
void TestCluster::startWithoutNats()
{
    QFETCH(QStringList, server);
    QFETCH(QString, credentials);
    QFETCH(QStringList, more);
    QFETCH(QString, said);
    QFETCH(QStringList, secrets);

    NatsServer nats(server);
    const HeldPort dead(HeldPort::Mode::Refusing);
    quint16 port = dead.port();
    if (!server.isEmpty()) {
        QVERIFY2(nats.start(), nats.log().constData());
        port = nats.port();
    }
    QVERIFY(port != 0);
    const QString url = natsUrl(port, credentials);
    const QString room = QStringLiteral("door");
    HubProcess hub(hubArguments({url}, room) + more);
    if (said.isEmpty()) {
        QString told;
        QVERIFY2(announces(hub, room, port, &told), qPrintable(told));
        LoopbackClient client(hub.port());
        QVERIFY(client.send("let in" + kEnd));
        QVERIFY(client.waitUntil([&] { return client.received() == "let in#\n"; }, kStepMs));
        hub.signal(SIGTERM);
        QVERIFY(hub.waitForExit());
        QCOMPARE(hub.exitCode(), 0);
    } else {
        QVERIFY2(hub.waitForExit(kStepMs), "the hub neither started nor gave up");
        QCOMPARE(hub.exitCode(), 1);
        const QString error = QString::fromUtf8(hub.standardError());
        const QRegularExpression report(
            QStringLiteral("^Exception EClusterError in module trelvana at [0-9A-F]{8}\\.\n%1[^\n]*\\.\n$")
                .arg(QRegularExpression::escape(said.arg(port))));
        QVERIFY2(report.match(error).hasMatch(), qPrintable(error));
        QVERIFY2(!error.contains(QStringLiteral("listening")), qPrintable(error));
    }
    const QByteArray told = hub.standardError();
    for (const QString &secret : secrets)
        QVERIFY2(!told.contains(secret.toUtf8()), told.constData());
    // No URL with credentials, whatever they are (a user name included).
    QVERIFY2(!told.contains('@'), told.constData());
}

void TestCluster::credentialsFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("fault"); // empty: the hub starts
    QByteArray damaged = kCredentialsSeed;
    damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
    QTest::newRow("well formed") << credentialsText() << QString();
    QTest::newRow("its seed damaged") << credentialsText(kCredentialsJwt, damaged)
                                      << QStringLiteral("its user's nkey seed is damaged");
    QTest::newRow("a TLS certificate") << QByteArray("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n")
                                       << QStringLiteral("its first block is no JWT");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("it holds no -----BEGIN NATS USER JWT----- block");
}

// A --cluster-creds file that is not one is named, with what is wrong
// with it, before the hub reaches for NATS: a command line that cannot
// work (exit 2), the seed never shown. A well-formed one is handed to the
// library, which takes it (a server without authentication lets it in).
void TestCluster::credentialsFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, fault);
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.creds"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    const QString room = QStringLiteral("creds");
    HubProcess hub(hubArguments({nats.url()}, room) + QStringList{"--cluster-creds", path});
    if (fault.isEmpty()) {
        QString said;
        QVERIFY2(announces(hub, room, nats.port(), &said), qPrintable(said));
        return;
    }
    QVERIFY(hub.waitForExit(kStepMs));
    QCOMPARE(hub.exitCode(), 2);
    const QString said = QString::fromUtf8(hub.standardError());
    QVERIFY2(said.startsWith(QStringLiteral("trelvana: --cluster-creds: %1 is not a NATS credentials file: %2")
                                 .arg(path, fault)),
             qPrintable(said));
    QVERIFY2(!said.contains(QString::fromLatin1(kCredentialsSeed.mid(2, 20))), qPrintable(said));
}

// Hubs of a room whose stream does not exist yet, started at one moment:
// each may find no stream and make it, or ask about it while another makes
// it, and every one must join the same room, whoever made it.
void TestCluster::hubsOfANewRoomStartTogether()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    constexpr int kRounds = 5;
    constexpr int kHubs = 12;
    // Killed, the hubs leave their control sockets where they are: here,
    // and not in /run/trelvana.
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    for (int round = 0; round < kRounds; ++round) {
        const QString room = QStringLiteral("together-%1").arg(round);
        std::vector<std::unique_ptr<QProcess>> hubs;
        for (int i = 0; i < kHubs; ++i) {
            hubs.push_back(std::make_unique<QProcess>());
            hubs.back()->setProcessEnvironment(environment);
            hubs.back()->start(HubProcess::binary(), hubArguments({nats.url()}, room));
        }
        for (auto &hub : hubs) {
            QByteArray said;
            QDeadlineTimer deadline(kStepMs);
            while (!said.contains("over NATS") && hub->state() != QProcess::NotRunning && !deadline.hasExpired()) {
                hub->waitForReadyRead(50);
                said += hub->readAllStandardError();
            }
            QVERIFY2(said.contains("trelvana: room " + room.toUtf8() + " over NATS"), said.constData());
            hub->kill();
            hub->waitForFinished(5000);
        }
    }
}

// A stream an operator purged holds nothing, yet counts on from where it
// was: a hub that starts then has an empty log and misses nothing, and
// says nothing of messages dropped.
void TestCluster::purgedStreamStartsEmpty()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("purged");
    HubList hubs;
    QVERIFY(startHubs(hubs, 1, nats, room));
    {
        LoopbackClient client(hubs[0]->port());
        for (const QByteArray line : {"one", "two", "three"}) {
            const qsizetype had = client.received().size();
            QVERIFY(client.send(line));
            QVERIFY(client.waitUntil([&] { return client.received().size() == had + line.size(); }, kStepMs));
        }
    }
    hubs.clear();
    NatsClient operatorsClient(nats.url());
    QVERIFY2(operatorsClient.ok(), qPrintable(operatorsClient.error()));
    const QByteArray stream = "trelvana-" + room.toUtf8();
    QCOMPARE(js_PurgeStream(operatorsClient.js(), stream.constData(), nullptr, nullptr), NATS_OK);

    QVERIFY(startHubs(hubs, 1, nats, room));
    LoopbackClient client(hubs[0]->port());
    QVERIFY(client.send("%"));
    QVERIFY(client.waitUntil([&] { return client.received() == kMarker; }, kStepMs));
    QVERIFY(client.send("four"));
    QVERIFY(client.waitUntil([&] { return client.received() == kMarker + "four"; }, kStepMs));
    QVERIFY2(!hubs[0]->standardError().contains("dropped"), hubs[0]->standardError().constData());
}

// Anyone who may publish to the room's subjects can name a clear point the
// stream never reached. A hub that started from it took the room's next
// messages for ones it had and relayed none of them; it starts from the
// stream's first message instead, and hears the room.
void TestCluster::clearPointPastTheEndIsNone()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    const QString room = QStringLiteral("farclear");
    HubList hubs;
    QVERIFY(startHubs(hubs, 1, nats, room));
    {
        LoopbackClient client(hubs[0]->port());
        for (const QByteArray line : {"one", "two"}) {
            const qsizetype had = client.received().size();
            QVERIFY(client.send(line));
            QVERIFY(client.waitUntil([&] { return client.received().size() == had + line.size(); }, kStepMs));
        }
    }
    hubs.clear();
    NatsClient operatorsClient(nats.url());
    QVERIFY2(operatorsClient.ok(), qPrintable(operatorsClient.error()));
    bool duplicate = false;
    QVERIFY2(operatorsClient.publish("trelvana." + room.toUtf8() + ".clears", "99999", "far-clear", &duplicate),
             qPrintable(operatorsClient.error()));

    QVERIFY(startHubs(hubs, 1, nats, room));
    LoopbackClient client(hubs[0]->port());
    QVERIFY(client.send("three"));
    QVERIFY(client.waitUntil([&] { return client.received() == "three"; }, kStepMs));
    QVERIFY(client.send("%"));
    const QByteArray reply = "three" + kMarker + "one\r\ntwo\r\nthree\r\n";
    QVERIFY2(client.waitUntil([&] { return client.received() == reply; }, kStepMs),
             qPrintable(firstDifference(client.received(), reply)));
}

// A stream made beforehand is used as it is, its settings said; one that
// refuses new messages once it holds two (discard new) refuses the hub's
// third chunk. The hub says so once, keeps it, and sends it again until the
// stream takes it (here once the operator has purged the stream): nothing
// is dropped.
void TestCluster::refusedChunkIsSentAgain()
{
    NatsServer nats;
    QVERIFY2(nats.start(), nats.log().constData());
    NatsClient operatorsClient(nats.url());
    QVERIFY2(operatorsClient.ok(), qPrintable(operatorsClient.error()));
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char *subjects[] = {"trelvana.full.chunks", "trelvana.full.clears"};
    config.Name = "trelvana-full";
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    config.Storage = js_FileStorage;
    config.MaxMsgs = 2;
    config.Discard = js_DiscardNew;
    jsStreamInfo *info = nullptr;
    QCOMPARE(js_AddStream(&info, operatorsClient.js(), &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);

    HubList hubs;
    QVERIFY(startHubs(hubs, 1, nats, QStringLiteral("full")));
    // The hub says what it found, and what it would have made instead.
    const QByteArray found = hubs[0]->standardError();
    QVERIFY2(found.contains("trelvana: the room's stream trelvana-full was made with other settings, used as they "
                            "are: 1 replica, file storage, at most 2 messages (not at most 1000000 messages), "),
             found.constData());
    QVERIFY2(found.contains(", full: refuses new (not full: drops oldest), "), found.constData());
    LoopbackClient client(hubs[0]->port());
    QVERIFY(client.send("one" + kEnd));
    QVERIFY(client.waitUntil([&] { return client.received() == "one#\n"; }, kStepMs));
    QVERIFY(client.send("two" + kEnd));
    QVERIFY(client.waitUntil([&] { return client.received() == "one#\ntwo#\n"; }, kStepMs));
    QVERIFY(client.send("three" + kEnd));
    QVERIFY(QTest::qWaitFor([&] { return hubs[0]->standardError().contains("NATS did not take a chunk"); }, kStepMs));
    // What the client sends meanwhile waits behind it.
    QVERIFY(client.send("four" + kEnd));
    client.waitUntil([] { return false; }, 300);
    QCOMPARE(client.received(), QByteArray("one#\ntwo#\n"));

    QCOMPARE(js_PurgeStream(operatorsClient.js(), "trelvana-full", nullptr, nullptr), NATS_OK);
    QVERIFY(client.waitUntil([&] { return client.received() == "one#\ntwo#\nthree#\nfour#\n"; }, kStepMs));
    QCOMPARE(hubs[0]->standardError().count("NATS did not take a chunk"), 1);
}

void TestCluster::linkOverTls_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("withCa");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("tls:// and the CA") << "tls" << true << true;
    QTest::newRow("nats:// and the CA: TLS all the same") << "nats" << true << true;
    QTest::newRow("tls:// without the CA: the certificate is not trusted") << "tls" << false << false;
}

// A nats-server that speaks TLS only, its certificate self-signed for the
// run: the hub's link verifies it against --cluster-ca, and without that
// CA refuses it and ends the start.
void TestCluster::linkOverTls()
{
    QFETCH(QString, scheme);
    QFETCH(bool, withCa);
    QFETCH(bool, admitted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString certificate = dir.filePath(QStringLiteral("nats.pem"));
    const QString key = dir.filePath(QStringLiteral("nats.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                              certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                              "subjectAltName=IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(kStepMs) && openssl.exitCode() == 0);
    NatsServer nats({"--tls", "--tlscert", certificate, "--tlskey", key});
    QVERIFY2(nats.start(), nats.log().constData());

    const QString url = scheme + QStringLiteral("://127.0.0.1:") + QString::number(nats.port());
    QStringList arguments = hubArguments({url}, QStringLiteral("sealed"));
    if (withCa)
        arguments << QStringLiteral("--cluster-ca") << certificate;
    HubProcess hub(arguments);
    if (!admitted) {
        QVERIFY2(hub.waitForExit(kStepMs), "the hub neither started nor gave up");
        QCOMPARE(hub.exitCode(), 1);
        QVERIFY2(hub.standardError().contains("cannot reach NATS at " + url.toUtf8() + ": SSL Error"),
                 hub.standardError().constData());
        return;
    }
    QString said;
    QVERIFY2(announces(hub, QStringLiteral("sealed"), url, &said), qPrintable(said));
    LoopbackClient client(hub.port());
    QVERIFY(client.send("sealed" + kEnd));
    QVERIFY(client.waitUntil([&] { return client.received() == "sealed#\n"; }, kStepMs));
}

QTEST_GUILESS_MAIN(TestCluster)
#include "tst_cluster.moc"
