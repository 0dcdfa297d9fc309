// A TLS listener beside the plain one: a TLS client (openssl s_client) and a
// plain one are one room, and receive the same bytes, history replies
// included; a handshake that never finishes is reset after the limit and
// counted as refused; --max-conns counts TLS clients from the accept; a slow
// TLS reader gets every byte in order while one that never reads is cut;
// with a client CA, only a client whose certificate chains to it gets in.

#include "HubProcess.h"
#include "LoopbackClient.h"
#include "Payloads.h"
#include "PeerSet.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kStepMs = 10000;
const QByteArray kMarker("00000000000000@");

bool openssl(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("openssl"), arguments);
    return tool.waitForFinished(kStepMs) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// A self-signed certificate, made for this run: `name`.pem and `name`.key.
bool makeSelfSigned(const QTemporaryDir &dir, const QString &name, const QString &subject)
{
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath(name + ".key"), "-out",
                    dir.filePath(name + ".pem"), "-days", "1", "-subj", subject});
}

// A client certificate that `ca` signed.
bool makeSignedBy(const QTemporaryDir &dir, const QString &name, const QString &ca)
{
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath(name + ".key"), "-out",
                    dir.filePath(name + ".csr"), "-subj", "/CN=" + name})
        && openssl({"x509", "-req", "-in", dir.filePath(name + ".csr"), "-CA", dir.filePath(ca + ".pem"), "-CAkey",
                    dir.filePath(ca + ".key"), "-CAcreateserial", "-out", dir.filePath(name + ".pem"), "-days", "1"});
}

// A real TLS client as a child process: what is written to it goes to the
// hub as typed, what it prints is what the hub sent. Killed when it goes.
class TlsClient {
public:
    TlsClient(const QString &program, const QStringList &arguments) { process_.start(program, arguments); }
    // openssl s_client -quiet, the one the other cases use.
    explicit TlsClient(quint16 port, const QStringList &options = {})
        : TlsClient(QStringLiteral("openssl"),
                    QStringList{"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(port)} + options)
    {
    }
    ~TlsClient() { leave(); }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool started() { return process_.waitForStarted(kStepMs); }
    void write(const QByteArray &data) { process_.write(data); }
    // Reads until what it got ends with `ending`.
    bool hears(const QByteArray &ending)
    {
        return QTest::qWaitFor(
            [&] {
                process_.waitForReadyRead(10);
                stream_ += process_.readAllStandardOutput();
                return stream_.endsWith(ending);
            },
            kStepMs);
    }
    const QByteArray &stream() const { return stream_; }
    QByteArray said() { return process_.readAllStandardError(); }
    // Whether the hub let it go: every one of these clients ends when its
    // connection does.
    bool letGo() { return process_.waitForFinished(kStepMs); }
    void leave()
    {
        process_.kill();
        process_.waitForFinished(kStepMs);
    }

private:
    QProcess process_;
    QByteArray stream_;
};

// Python's ssl as a terminal client: stdin to the hub, the hub to stdout,
// and how the connection ended on stderr: "close_notify" when the hub said
// it was done, "no close_notify" for a bare end of stream, "reset".
// A bare end is told apart only with ragged ends reported, and without the
// option some builds of Python set that takes an end for close_notify.
const char kPythonClient[] = R"(
import os, select, socket, ssl, sys
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
tls = context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="localhost",
                          suppress_ragged_eofs=False)
watched, ended = [tls, 0], None
while ended is None:
    ready = [tls] if tls.pending() else select.select(watched, [], [])[0]
    if 0 in ready:
        typed = os.read(0, 65536)
        if typed:
            tls.sendall(typed)
        else:
            watched.remove(0)
    if tls in ready:
        try:
            data = tls.recv(65536)
        except ConnectionResetError:
            ended = "reset"
        except ssl.SSLError:
            ended = "no close_notify"
        else:
            if data:
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
            else:
                ended = "close_notify"
print(ended, file=sys.stderr, flush=True)
)";

quint16 tlsPortOf(HubProcess &hub)
{
    return hub.announcedPort(QStringLiteral("listening for TLS on"));
}

// What tests/support/burst.py saw of its senders' bytes at one door: a line
// for each sender; empty if it did not end.
QList<QByteArray> burstAt(const QString &door, quint16 plainPort, quint16 doorPort)
{
    QProcess burst;
    burst.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TRELVANA_BURST_SCRIPT), door,
                                                     QString::number(plainPort), QString::number(doorPort)});
    if (!burst.waitForFinished(60000) || burst.exitCode() != 0) {
        qWarning("burst.py: %s", burst.readAllStandardError().constData());
        return {};
    }
    return burst.readAllStandardOutput().trimmed().split('\n');
}

} // namespace

class TestTlsRoom : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void tlsAndPlainClientsShareTheRoom();
    void everyKindOfClientHearsTheSameRoom();
    void tlsOnlyOpensNoPlainListener();
    void handshakeFloodHoldsNobodyUp();
    void handshakesInFlightAreInTheBudget();
    void unfinishedHandshakeIsResetAtTheLimit();
    void portProbeIsCountedAsNothing();
    void connectionLimitHoldsFromTheAccept();
    void slowTlsReaderGetsEveryByteAStalledOneIsCut();
    void runsOfShortChunksArriveWholeAndInOrder_data();
    void runsOfShortChunksArriveWholeAndInOrder();
    void hangupReadsTheFilesAgainForNewHandshakes();
    void filesThatWillNotDoStopTheStart_data();
    void filesThatWillNotDoStopTheStart();
    void keyOthersMayReadIsWarnedOf();
    void clientCaAdmitsOnlyItsClients_data();
    void clientCaAdmitsOnlyItsClients();

private:
    QStringList hubArguments() const
    {
        return {"--headless", "--port", "0", "--bind", "127.0.0.1", "--tls-port", "0",
                "--tls-cert", dir_.filePath("hub.pem"), "--tls-key", dir_.filePath("hub.key")};
    }
    QTemporaryDir dir_;
};

void TestTlsRoom::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY2(makeSelfSigned(dir_, "hub", "/CN=localhost") && makeSelfSigned(dir_, "room-ca", "/CN=room CA")
                 && makeSelfSigned(dir_, "other-ca", "/CN=other CA") && makeSelfSigned(dir_, "reloaded", "/CN=reloaded")
                 && makeSignedBy(dir_, "alice", "room-ca")
                 && makeSignedBy(dir_, "mallory", "other-ca"),
             "openssl could not make the certificates");
}

void TestTlsRoom::tlsAndPlainClientsShareTheRoom()
{
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);

    LoopbackClient plain(hub.port());
    TlsClient tls(tlsPort, {"-servername", "localhost"});
    QVERIFY(tls.started());
    // The handshake is done when the hub relays what it sends.
    tls.write("hello over tls\n");
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith("hello over tls\n"); }, kStepMs));
    QVERIFY(tls.hears("hello over tls\n"));

    QVERIFY(plain.send("from plain"));
    QVERIFY(tls.hears("from plain"));

    tls.write("%\n");
    const QByteArray history = kMarker + "hello over tls\n\r\nfrom plain\r\n";
    QVERIFY(tls.hears(history));
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith(history); }, kStepMs));
    QCOMPARE(plain.received(), tls.stream());
}

// The TLS clients people use, each speaking in turn, and a plain one: all
// joined before anyone speaks, so every stream is the whole room's, and all
// are the same, the history reply included. When the hub stops, it says so
// in TLS (close_notify) before the connection ends.
void TestTlsRoom::everyKindOfClientHearsTheSameRoom()
{
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const QString tlsPort = QString::number(tlsPortOf(hub));
    QVERIFY(tlsPort != "0");
    LoopbackClient plain(hub.port());
    QVERIFY(plain.connected());

    struct Kind {
        QByteArray name;
        QString program;
        QStringList arguments;
        bool endsWithTheConnection = true; // ncat waits for its stdin too
    };
    const std::vector<Kind> kinds{
        {"openssl s_client", "openssl", {"s_client", "-quiet", "-connect", "127.0.0.1:" + tlsPort}},
        {"gnutls-cli", "gnutls-cli", {"--insecure", "--logfile=/dev/null", "--port", tlsPort, "127.0.0.1"}},
        {"ncat --ssl", "ncat", {"--ssl", "127.0.0.1", tlsPort}, false},
        {"socat OPENSSL:", "socat", {"-", "OPENSSL:127.0.0.1:" + tlsPort + ",verify=0"}},
        {"python3 ssl", "python3", {"-c", kPythonClient, tlsPort}},
    };
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (const Kind &kind : kinds) {
        clients.push_back(std::make_unique<TlsClient>(kind.program, kind.arguments));
        QVERIFY2(clients.back()->started(), kind.name.constData());
    }
    const QByteArray everyone = QByteArray("trelvana: ") + QByteArray::number(qsizetype(kinds.size()) + 1)
        + " clients connected";
    QVERIFY(QTest::qWaitFor([&] { return hub.askStatus() == everyone; }, kStepMs));

    QByteArray room;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const QByteArray line = "hello from " + kinds[i].name + "\n";
        clients[i]->write(line);
        room += line;
        QVERIFY2(plain.waitUntil([&] { return plain.received() == room; }, kStepMs), kinds[i].name.constData());
    }
    clients[1]->write("%\n");
    QByteArray history = kMarker;
    for (const Kind &kind : kinds)
        history += "hello from " + kind.name + "\n\r\n";
    room += history;
    QVERIFY(plain.waitUntil([&] { return plain.received() == room; }, kStepMs));
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        QVERIFY2(clients[i]->hears(history), kinds[i].name.constData());
        QCOMPARE(clients[i]->stream(), room);
    }

    hub.signal(SIGTERM);
    for (std::size_t i = 0; i < kinds.size(); ++i)
        QVERIFY2(!kinds[i].endsWithTheConnection || clients[i]->letGo(), kinds[i].name.constData());
    QCOMPARE(clients.back()->said().trimmed(), QByteArray("close_notify"));
}

// --tls-only: the TLS endpoint is the hub's only one, and the start-up
// line names it alone; --port beside it (as the service always passes one)
// opens nothing.
void TestTlsRoom::tlsOnlyOpensNoPlainListener()
{
    HubProcess hub({"--headless", "--bind", "127.0.0.1", "--port", "0", "--tls-only", "--tls-port", "0", "--tls-cert",
                    dir_.filePath("hub.pem"), "--tls-key", dir_.filePath("hub.key")});
    QVERIFY(hub.port() != 0);
    QCOMPARE(hub.standardError(), QByteArray("trelvana: listening for TLS on 127.0.0.1:")
                                      + QByteArray::number(hub.port()) + "\n");
    TlsClient tls(hub.port());
    QVERIFY(tls.started());
    tls.write("alone\n");
    QVERIFY(tls.hears("alone\n"));
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected"));

}

// Thousands of handshakes begun (a ClientHello each, the hub's costly
// answer, then silence) while the room goes on: plain clients keep
// relaying and a new TLS client gets in, and at the limit every one of the
// flood is reset and counted. How long the relay waits meanwhile is the
// bench's to measure.
void TestTlsRoom::handshakeFloodHoldsNobodyUp()
{
    constexpr int kFlood = 2000;
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    LoopbackClient talker(hub.port()), listener(hub.port());
    QVERIFY(talker.connected() && listener.connected());

    QProcess flood;
    flood.start(QStringLiteral("python3"), {QStringLiteral(TRELVANA_TLS_TESTS "/handshakeflood.py"),
                                            QString::number(tlsPort), "0", QString::number(kFlood)});
    QVERIFY(QTest::qWaitFor(
        [&] {
            flood.waitForReadyRead(10);
            return flood.canReadLine();
        },
        60000));
    QCOMPARE(flood.readLine(), "begun " + QByteArray::number(kFlood) + "\n");

    QVERIFY(talker.send("during the flood\n"));
    QVERIFY(listener.waitUntil([&] { return listener.received() == "during the flood\n"; }, kStepMs));
    TlsClient late(tlsPort);
    QVERIFY(late.started());
    late.write("got in\n");
    QVERIFY(listener.waitUntil([&] { return listener.received().endsWith("got in\n"); }, 2 * kStepMs));

    QVERIFY(flood.waitForFinished(60000));
    QCOMPARE(flood.readAllStandardOutput(), "handshake flood: 1 waves, " + QByteArray::number(kFlood) + " begun, "
                                                + QByteArray::number(kFlood) + " reset by the hub\n");
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 3 clients connected (refused: handshake ")
                                  + QByteArray::number(kFlood) + ")");
}

namespace {

// What the budget counts, as /metrics says it.
std::optional<qint64> budgetUsed(quint16 metricsPort)
{
    const QByteArray answer = exchangeOnce(metricsPort, "GET /metrics HTTP/1.1\r\nHost: monitor\r\n\r\n");
    const QByteArray name = "\ntrelvana_memory_budget_used_bytes ";
    const qsizetype at = answer.indexOf(name);
    if (at < 0)
        return std::nullopt;
    return answer.mid(at + name.size(), answer.indexOf('\n', at + 1) - at - name.size()).toLongLong();
}

} // namespace

// Each handshake begun and left holds its state in the memory budget until
// it ends (past the budget such handshakes are the first to go): 2,000 of
// them show there at 48 KiB each, and nothing stays once they are reset.
void TestTlsRoom::handshakesInFlightAreInTheBudget()
{
    constexpr int kFlood = 2000;
    constexpr qint64 kEach = 48 * 1024;
    HubProcess hub(hubArguments() + QStringList{"--metrics", "127.0.0.1:0"});
    const quint16 tlsPort = tlsPortOf(hub);
    const quint16 metrics = hub.announcedPort(QStringLiteral("metrics on http://"));
    QVERIFY(tlsPort != 0 && metrics != 0);
    QCOMPARE(budgetUsed(metrics), std::optional<qint64>(0));
    QProcess flood;
    flood.start(QStringLiteral("python3"), {QStringLiteral(TRELVANA_TLS_TESTS "/handshakeflood.py"),
                                            QString::number(tlsPort), "0", QString::number(kFlood)});
    qint64 most = 0;
    // Every one begun within the limit: they count together, or the last
    // were begun only as the first were reset.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     most = std::max(most, budgetUsed(metrics).value_or(0));
                     return most >= kFlood * kEach * 3 / 4;
                 },
                 20000),
             QByteArray::number(most).constData());
    QVERIFY(most <= kFlood * kEach);
    QVERIFY(flood.waitForFinished(60000));
    QCOMPARE(budgetUsed(metrics), std::optional<qint64>(0));
}

// A client that connects to the TLS port and says nothing holds a place in
// the room until the limit, then is reset and counted: also while the room
// talks, whose lines wait for its handshake (the stall rule leaves it to
// the limit).
void TestTlsRoom::unfinishedHandshakeIsResetAtTheLimit()
{
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    LoopbackClient talker(hub.port());
    QVERIFY(talker.connected());
    LoopbackClient silent(tlsPort);
    QElapsedTimer since;
    since.start();
    QVERIFY(silent.connected());
    QTest::qWait(1000);
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected"));
    QVERIFY(silent.waitUntil(
        [&] {
            talker.send("a line\n");
            talker.take();
            QTest::qWait(50);
            return silent.eof();
        },
        15000));
    QVERIFY2(since.elapsed() >= 9500, QByteArray::number(since.elapsed()).constData());
    QVERIFY(silent.wasReset());
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected (refused: handshake 1)"));
}

// A peer that connects and closes before its first byte (a port probe, a
// load balancer's check) began no handshake: it leaves at once, neither
// joined nor refused. One that sent bytes that are no handshake failed one.
void TestTlsRoom::portProbeIsCountedAsNothing()
{
    HubProcess hub(hubArguments() + QStringList{"--max-conns", "2"});
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    for (int i = 0; i < 3; ++i) {
        LoopbackClient probe(tlsPort);
        QVERIFY(probe.connected());
        probe.closeNow();
        QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected"));
    }
    LoopbackClient talker(tlsPort);
    QVERIFY(talker.send("hello\r\n\r\n"));
    talker.closeNow();
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 0 clients connected (refused: handshake 1)"));
}

// --max-conns 2 with TLS clients: a third is refused at once, and once one
// of the two has left, the next is admitted and relays again.
void TestTlsRoom::connectionLimitHoldsFromTheAccept()
{
    HubProcess hub(hubArguments() + QStringList{"--max-conns", "2"});
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    // What reaches the first client tells what the hub relayed.
    TlsClient first(tlsPort);
    QVERIFY(first.started());
    first.write("first\n");
    QVERIFY(first.hears("first\n"));
    TlsClient second(tlsPort);
    QVERIFY(second.started());
    second.write("second\n");
    QVERIFY(first.hears("second\n"));

    TlsClient third(tlsPort);
    QVERIFY(third.started());
    QVERIFY2(third.letGo(), "a third client was let in");
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected (refused: max-conns 1)"));

    second.leave();
    QVERIFY(QTest::qWaitFor([&] { return hub.askStatus() == "trelvana: 1 clients connected (refused: max-conns 1)"; },
                            kStepMs));
    TlsClient fourth(tlsPort);
    QVERIFY(fourth.started());
    fourth.write("fourth\n");
    QVERIFY(first.hears("fourth\n"));
}

// A TLS reader in Python's ssl taking 2 MiB/s through a small receive
// buffer, and one that never reads, beside a plain flood: the hub's queue
// for a TLS client fills and drains through partial TLS writes, in order,
// and the reader gets every byte; the one that never reads is cut for its
// stall like a plain one.
void TestTlsRoom::slowTlsReaderGetsEveryByteAStalledOneIsCut()
{
    constexpr qsizetype kFlood = 12 << 20;
    static const char kReader[] = R"(
import hashlib, socket, ssl, sys, time
port, total, rate, reads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
raw.connect(("127.0.0.1", port))
tls = context.wrap_socket(raw, server_hostname="localhost")
tls.sendall(b"ready\n")
digest, got = hashlib.sha1(), 0
try:
    while got < total:
        if not reads:
            # Never reads; a reset shows in the connection's state.
            if tls.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 7:
                break
            time.sleep(0.1)
            continue
        data = tls.recv(min(65536, total - got))
        if not data:
            break
        digest.update(data)
        got += len(data)
        time.sleep(len(data) / rate)
except (ConnectionResetError, ssl.SSLError):
    pass
print(got, digest.hexdigest(), flush=True)
)";
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    PeerSet peers(hub.port());
    const int sender = peers.connect();
    QVERIFY(sender >= 0);

    // Each announces itself with a line, so that both are in the room
    // before the flood, and every byte after it is the flood's.
    QProcess reader, stalled;
    for (QProcess *client : {&reader, &stalled}) {
        const bool reads = client == &reader;
        client->start(QStringLiteral("python3"), {"-c", kReader, QString::number(tlsPort),
                                                  QString::number(kFlood + 12), QString::number(2 << 20),
                                                  reads ? "1" : "0"});
        QVERIFY(client->waitForStarted(kStepMs));
        const qint64 before = peers[sender].received;
        QVERIFY2(peers.pumpUntil([&] { return peers[sender].received >= before + 6; }),
                 client->readAllStandardError().constData());
    }
    const qint64 announced = peers[sender].received;
    QCOMPARE(announced, qint64(12));

    const QByteArray flood = payload(kFlood, 3);
    peers.send(sender, flood);
    QVERIFY2(peers.pumpUntil([&] { return peers[sender].received == announced + kFlood || peers[sender].ended; },
                             60000),
             "the sender never got its flood back");
    QVERIFY(!peers[sender].ended);
    QVERIFY(reader.waitForFinished(60000));
    const QList<QByteArray> result = reader.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(result.size(), 2);
    // The reader's stream: its own announcement and the other's, then the flood.
    QCOMPARE(result[0].toLongLong(), qint64(kFlood + 12));
    QCOMPARE(result[1], QCryptographicHash::hash("ready\nready\n" + flood, QCryptographicHash::Sha1).toHex());
    QVERIFY2(stalled.waitForFinished(kStepMs), "the client that never read was not cut");
    QVERIFY(hub.askStatus().contains("stall 1"));
}

// Four senders write short chunks at once, so that the hub's passes give
// the receiver runs of chunks from all of them, which leave in one send (one
// TLS write): each sender's bytes reach it exactly, none lost, doubled or
// moved across the edge of a send.
void TestTlsRoom::runsOfShortChunksArriveWholeAndInOrder_data()
{
    // On I/O threads and on the room's thread alone: both batch a pass.
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QStringList>("threads");
    QTest::newRow("plain") << false << QStringList();
    QTest::newRow("tls") << true << QStringList();
    QTest::newRow("plain, one thread") << false << QStringList{"--threads", "1"};
    QTest::newRow("tls, one thread") << true << QStringList{"--threads", "1"};
}

void TestTlsRoom::runsOfShortChunksArriveWholeAndInOrder()
{
    QFETCH(bool, tls);
    QFETCH(QStringList, threads);
    HubProcess hub(hubArguments() + threads);
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    const QList<QByteArray> seen =
        burstAt(tls ? QStringLiteral("tls") : QStringLiteral("plain"), hub.port(), tls ? tlsPort : hub.port());
    QCOMPARE(seen.size(), 4);
    for (const QByteArray &line : seen)
        QVERIFY2(line.startsWith("same "), line.constData());
}

// The certificate a new client is shown, as openssl s_client reports it.
QByteArray shownSubject(quint16 port)
{
    QProcess probe;
    probe.start(QStringLiteral("openssl"), {"s_client", "-brief", "-connect", QStringLiteral("127.0.0.1:%1").arg(port)});
    probe.closeWriteChannel();
    probe.waitForFinished(kStepMs);
    const QByteArray said = probe.readAllStandardError();
    const qsizetype at = said.indexOf("Peer certificate: ");
    return at < 0 ? QByteArray() : said.mid(at + 18, said.indexOf('\n', at) - at - 18);
}

// SIGHUP: new handshakes get the new certificate, a client already in goes
// on relaying, and a file that will not do leaves the one in use.
void TestTlsRoom::hangupReadsTheFilesAgainForNewHandshakes()
{
    QTemporaryDir live;
    QVERIFY(live.isValid());
    auto install = [&](const QString &name) {
        QFile::remove(live.filePath("cert.pem"));
        QFile::remove(live.filePath("key.pem"));
        return QFile::copy(dir_.filePath(name + ".pem"), live.filePath("cert.pem"))
            && QFile::copy(dir_.filePath(name + ".key"), live.filePath("key.pem"));
    };
    QVERIFY(install("hub"));
    HubProcess hub({"--headless", "--port", "0", "--bind", "127.0.0.1", "--tls-port", "0", "--tls-cert",
                    live.filePath("cert.pem"), "--tls-key", live.filePath("key.pem")});
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    QCOMPARE(shownSubject(tlsPort), QByteArray("CN = localhost"));

    LoopbackClient plain(hub.port());
    TlsClient old(tlsPort);
    QVERIFY(old.started());
    old.write("before\n");
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith("before\n"); }, kStepMs));

    auto hangUpFor = [&](const QByteArray &line) {
        hub.signal(SIGHUP);
        return QTest::qWaitFor([&] { return hub.standardError().contains(line); }, kStepMs);
    };
    QVERIFY(install("reloaded"));
    QVERIFY(hangUpFor("TLS certificate and key read again"));
    QCOMPARE(shownSubject(tlsPort), QByteArray("CN = reloaded"));
    old.write("after\n");
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith("after\n"); }, kStepMs));

    QFile key(live.filePath("key.pem"));
    QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate) && key.write("not a key\n") > 0);
    key.close();
    QVERIFY(hangUpFor("TLS files not read again, the ones in use stay"));
    QCOMPARE(shownSubject(tlsPort), QByteArray("CN = reloaded"));
    QVERIFY(!hub.standardError().contains("PRIVATE KEY"));
}

void TestTlsRoom::filesThatWillNotDoStopTheStart_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("no certificate file") << "missing.pem" << "hub.key" << QByteArray("TLS certificate");
    QTest::newRow("a key that is not PEM") << "hub.pem" << "hub.csr-that-is-not" << QByteArray("TLS key");
    QTest::newRow("another certificate's key") << "hub.pem" << "room-ca.key" << QByteArray("TLS key");
}

// One line, exit status 2, in either mode (the options are read before
// either starts), and never the key itself.
void TestTlsRoom::filesThatWillNotDoStopTheStart()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QByteArray, said);
    QFile notPem(dir_.filePath("hub.csr-that-is-not"));
    QVERIFY(notPem.open(QIODevice::WriteOnly | QIODevice::Truncate) && notPem.write("not a key\n") > 0);
    notPem.close();
    for (const bool headless : {true, false}) {
        QStringList arguments{"--port", "0", "--bind", "127.0.0.1", "--tls-port", "0", "--tls-cert",
                              dir_.filePath(certificate), "--tls-key", dir_.filePath(key)};
        if (headless)
            arguments.prepend("--headless");
        HubProcess hub(arguments);
        QCOMPARE(hub.port(), quint16(0));
        QVERIFY(hub.waitForExit());
        QCOMPARE(hub.exitCode(), 2);
        const QByteArray stderrText = hub.standardError();
        QCOMPARE(stderrText.count('\n'), 1);
        QVERIFY2(stderrText.startsWith("trelvana: ") && stderrText.contains(said), stderrText.constData());
        QVERIFY(!stderrText.contains("PRIVATE KEY") && !stderrText.contains("--help"));
    }
}

void TestTlsRoom::keyOthersMayReadIsWarnedOf()
{
    QFile key(dir_.filePath("hub.key"));
    for (const bool othersRead : {true, false}) {
        QVERIFY(key.setPermissions(othersRead ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther
                                              : QFile::ReadOwner | QFile::WriteOwner));
        HubProcess hub(hubArguments());
        QVERIFY(hub.port() != 0);
        QCOMPARE(hub.standardError().contains("warning: the TLS key " + key.fileName().toLocal8Bit()
                                              + " is readable by other users than its owner"),
                 othersRead);
    }
}

void TestTlsRoom::clientCaAdmitsOnlyItsClients_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("a certificate the CA signed") << "alice" << true;
    QTest::newRow("no certificate") << "" << false;
    QTest::newRow("a certificate another CA signed") << "mallory" << false;
}

// The line a refused client sends never reaches the room: the hub relays
// nothing before the handshake is done, and it never is.
void TestTlsRoom::clientCaAdmitsOnlyItsClients()
{
    QFETCH(QString, client);
    QFETCH(bool, admitted);
    HubProcess hub(hubArguments()
                   + QStringList{"--tls-client-ca", dir_.filePath("room-ca.pem"), "--metrics", "127.0.0.1:0"});
    QVERIFY(hub.port() != 0);
    const quint16 metrics = hub.announcedPort(QStringLiteral("metrics on http://"));
    QVERIFY(metrics != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    LoopbackClient plain(hub.port());
    QVERIFY(plain.connected());

    QStringList certificate;
    if (!client.isEmpty())
        certificate << "-cert" << dir_.filePath(client + ".pem") << "-key" << dir_.filePath(client + ".key");
    TlsClient tls(tlsPort, certificate);
    QVERIFY(tls.started());
    tls.write("let me in\n");
    if (admitted) {
        QVERIFY(plain.waitUntil([&] { return plain.received() == "let me in\n"; }, kStepMs));
        QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected"));
    } else {
        QVERIFY2(tls.letGo(), "the refused client was not let go");
        QVERIFY(!plain.waitUntil([&] { return !plain.received().isEmpty(); }, 500));
        QCOMPARE_STATUS(hub, QByteArray("trelvana: 1 clients connected (refused: handshake 1)"));
    }
    // Only the admitted count as accepted: the plain client, and the TLS
    // one if its certificate let it in.
    const QByteArray answer = exchangeOnce(metrics, "GET /metrics HTTP/1.1\r\nHost: monitor\r\n\r\n");
    QVERIFY2(answer.contains(QByteArray("\ntrelvana_connections_accepted_total ") + (admitted ? "2" : "1") + "\n"),
             answer.constData());
}

QTEST_GUILESS_MAIN(TestTlsRoom)
#include "tst_tlsroom.moc"
