// The control socket and its subcommands against the built binary, the
// headless hub and the window: the list of clients of every kind, a kick
// while the room goes on, rules added at run time, another user turned
// away, requests that will not do, and no hub at all.

#include "HubProcess.h"
#include "LoopbackClient.h"
#include "PeerSet.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kStepMs = 10000;

struct Answer {
    int exitCode = -1;
    QByteArray out, err;
};

} // namespace

class TestControl : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void statusInEitherMode_data();
    void statusInEitherMode();
    void clientsListsEveryKind();
    void kickWhileTheRoomGoesOn();
    void rulesAddedAtRunTime();
    void anotherUserIsTurnedAway();
    void requestsThatWillNotDo_data();
    void requestsThatWillNotDo();
    void noHubAnswers();

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        environment.remove(QStringLiteral("RUNTIME_DIRECTORY"));
        return environment;
    }
    QString socketOf(quint16 port) const
    {
        return runtime_.filePath(QStringLiteral("trelvana/trelvana-%1.sock").arg(port));
    }
    Answer ask(const QStringList &arguments, const QString &asUser = {}) const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        if (asUser.isEmpty())
            tool.start(HubProcess::binary(), arguments);
        else
            tool.start(QStringLiteral("setpriv"), QStringList{"--reuid", asUser, "--regid", asUser, "--clear-groups",
                                                              HubProcess::binary()} + arguments);
        if (!tool.waitForFinished(kStepMs))
            return {};
        return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, tool.readAllStandardOutput(),
                tool.readAllStandardError()};
    }
    QJsonArray clients(quint16 port) const
    {
        const Answer answer = ask({"clients", "--json", "--port", QString::number(port)});
        return QJsonDocument::fromJson(answer.out).object().value("clients").toArray();
    }
    // One raw request on the socket, the answer's line back.
    QByteArray raw(quint16 port, const QByteArray &request) const
    {
        const QByteArray name = QFile::encodeName(socketOf(port));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return {};
        }
        (void)::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL);
        QByteArray answer;
        char buffer[4096];
        timeval wait{8, 0}; // past the hub's 5 s for a request
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, got);
        ::close(fd);
        return answer;
    }
    HubProcess *startHub(const QStringList &more = {}, bool window = false)
    {
        QStringList arguments{"--port", "0", "--bind", "127.0.0.1"};
        if (!window)
            arguments.prepend("--headless");
        QProcessEnvironment env = environment();
        if (window)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        hub_ = std::make_unique<HubProcess>(arguments + more, env);
        return hub_.get();
    }

    QTemporaryDir runtime_;
    std::unique_ptr<HubProcess> hub_;
};

void TestControl::initTestCase()
{
    QVERIFY(runtime_.isValid());
    QVERIFY(QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestControl::statusInEitherMode_data()
{
    QTest::addColumn<bool>("window");
    QTest::newRow("headless") << false;
    QTest::newRow("the window") << true;
}

// The socket is there once the hub says it listens, is the hub user's
// alone, and answers with the status line.
void TestControl::statusInEitherMode()
{
    QFETCH(bool, window);
    HubProcess &hub = *startHub({}, window);
    QVERIFY(hub.port() != 0);
    QVERIFY(QFile::exists(socketOf(hub.port())));
    struct stat file{};
    QCOMPARE(::stat(QFile::encodeName(socketOf(hub.port())).constData(), &file), 0);
    QCOMPARE(file.st_mode & 0777, 0600u);
    LoopbackClient client(hub.port());
    QVERIFY(client.connected());
    const Answer answer = ask({"status", "--port", QString::number(hub.port())});
    QCOMPARE(answer.exitCode, 0);
    QCOMPARE(answer.out, QByteArray("1 clients connected\n"));
    // It goes with the hub.
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QVERIFY(!QFile::exists(socketOf(hub.port())));
}

// A plain, a TLS and a WebSocket client, each a row of its own, in the
// order they came, with what crossed their sockets.
void TestControl::clientsListsEveryKind()
{
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                              dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "1",
                                              "-subj", "/CN=localhost"});
    QVERIFY(openssl.waitForFinished(kStepMs) && openssl.exitCode() == 0);
    HubProcess &hub = *startHub({"--tls-port", "0", "--tls-cert", dir.filePath("cert.pem"), "--tls-key",
                                 dir.filePath("key.pem"), "--web-port", "0"});
    QVERIFY(hub.port() != 0);
    const quint16 tls = hub.announcedPort(QStringLiteral("listening for TLS on"));
    const quint16 web = hub.announcedPort(QStringLiteral("listening for browsers on https://"));
    QVERIFY(tls != 0 && web != 0);

    LoopbackClient plain(hub.port());
    QVERIFY(plain.send("hello\n"));
    QVERIFY(plain.waitUntil([&] { return plain.received() == "hello\n"; }, kStepMs));
    QProcess secure;
    secure.start(QStringLiteral("openssl"), {"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(tls)});
    QVERIFY(secure.waitForStarted(kStepMs));
    secure.write("over tls\n");
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith("over tls\n"); }, kStepMs));
    // A WebSocket client over TLS, as the web door is with the TLS options.
    static const char kBrowser[] = R"(
import asyncio, ssl, sys, websockets
async def main():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://127.0.0.1:%s/ws" % sys.argv[1], ssl=context):
        await asyncio.sleep(20)
asyncio.run(main())
)";
    QProcess browser;
    browser.start(QStringLiteral("/usr/bin/python3"), {"-c", kBrowser, QString::number(web)});
    QVERIFY(browser.waitForStarted(kStepMs));
    // Each is listed from its accept; the WebSocket one reads once its
    // handshake and upgrade are done.
    QJsonArray rows;
    QVERIFY(QTest::qWaitFor(
        [&] {
            rows = clients(hub.port());
            return rows.size() == 3 && rows[2].toObject().value("state").toString() == u"reading";
        },
        kStepMs));

    QStringList transports;
    qint64 lastId = 0;
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        transports << row.value("transport").toString();
        QVERIFY(row.value("id").toInteger() > lastId);
        lastId = row.value("id").toInteger();
        QCOMPARE(row.value("address").toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(row.value("port").toInt() > 0);
        QCOMPARE(row.value("state").toString(), QStringLiteral("reading"));
    }
    QCOMPARE(transports, QStringList({"tcp", "tls", "websocket+tls"}));
    const QJsonObject first = rows[0].toObject();
    QCOMPARE(first.value("bytes_in").toInteger(), qint64(6));
    QCOMPARE(first.value("bytes_out").toInteger(), qint64(6 + 9));
    QCOMPARE(rows[1].toObject().value("bytes_in").toInteger(), qint64(9)); // the text, not its records

    const Answer table = ask({"clients", "--port", QString::number(hub.port())});
    QCOMPARE(table.exitCode, 0);
    const QList<QByteArray> lines = table.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith("ID  ADDRESS"));
    QVERIFY(lines[2].contains(" tls "));
    secure.kill();
    secure.waitForFinished(kStepMs);
    browser.kill();
    browser.waitForFinished(kStepMs);
}

// A client sending as fast as it can is shown out; the others go on.
void TestControl::kickWhileTheRoomGoesOn()
{
    HubProcess &hub = *startHub();
    QVERIFY(hub.port() != 0);
    PeerSet peers(hub.port());
    const int flooder = peers.connect();
    const int talker = peers.connect({.keep = true});
    const int listener = peers.connect({.keep = true});
    QVERIFY(flooder >= 0 && talker >= 0 && listener >= 0);
    QJsonArray rows;
    QVERIFY(QTest::qWaitFor([&] { return (rows = clients(hub.port())).size() == 3; }, kStepMs));
    const QString id = QString::number(rows[0].toObject().value("id").toInteger());
    peers.send(flooder, QByteArray(64 << 20, 'f'));
    (void)peers.pumpUntil([&] { return peers[listener].received > (8 << 20); }, kStepMs);

    const Answer kicked = ask({"kick", id, "--port", QString::number(hub.port())});
    QCOMPARE(kicked.exitCode, 0);
    QCOMPARE(kicked.out, QByteArray("1 client(s) reset\n"));
    QVERIFY(peers.pumpUntil([&] { return peers[flooder].ended; }, kStepMs));
    const qsizetype before = peers[listener].stream.size();
    peers.send(talker, "still here\n");
    QVERIFY(peers.pumpUntil([&] { return peers[listener].stream.indexOf("still here\n", before) >= 0; }, 30000));
    QVERIFY(hub.askStatus().endsWith("(cut: kick 1)"));
}

// deny and allow take the flags' SPECs and apply to the next connections;
// those in keep their place.
void TestControl::rulesAddedAtRunTime()
{
    HubProcess &hub = *startHub();
    QVERIFY(hub.port() != 0);
    LoopbackClient in(QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"), hub.port());
    QVERIFY(in.connected());
    QCOMPARE(ask({"deny", "127.0.0.2", "--port", QString::number(hub.port())}).exitCode, 0);
    LoopbackClient denied(QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"), hub.port());
    QVERIFY(denied.waitForEof(kStepMs) && denied.wasReset());
    QCOMPARE(ask({"allow", "127.0.0.3/32", "--port", QString::number(hub.port())}).exitCode, 0);
    LoopbackClient other(QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.1"), hub.port());
    QVERIFY(other.waitForEof(kStepMs) && other.wasReset());
    LoopbackClient allowed(QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.1"), hub.port());
    QVERIFY(allowed.send("allowed\n"));
    QVERIFY(in.waitUntil([&] { return in.received() == "allowed\n"; }, kStepMs));
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected (refused: rule 2)"));
    const Answer bad = ask({"deny", "10.0.0.0/33", "--port", QString::number(hub.port())});
    QCOMPARE(bad.exitCode, 1);
    QVERIFY(bad.err.contains("deny wants an IPv4 or IPv6 address or CIDR range"));
}

// The directory keeps others out; with it and the socket opened to all,
// the hub still asks who it is and says no.
void TestControl::anotherUserIsTurnedAway()
{
    if (::getuid() != 0)
        QSKIP("needs root, to be another user");
    HubProcess &hub = *startHub();
    QVERIFY(hub.port() != 0);
    const QStringList status{"status", "--port", QString::number(hub.port())};
    QVERIFY(QFile::setPermissions(runtime_.path(), QFile::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(runtime_.filePath("trelvana"), QFile::Permissions(0x7700)));
    const Answer shut = ask(status, QStringLiteral("65534"));
    QCOMPARE(shut.exitCode, 1);
    QVERIFY2(shut.err.contains("Permission denied"), shut.err.constData());
    QVERIFY(QFile::setPermissions(runtime_.filePath("trelvana"), QFile::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(socketOf(hub.port()), QFile::Permissions(0x7777)));
    const Answer refused = ask(status, QStringLiteral("65534"));
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("not the hub's user"), refused.err.constData());
    QVERIFY(QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestControl::requestsThatWillNotDo_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("unknown") << QByteArray("shutdown\n");
    QTest::newRow("empty line") << QByteArray("\n");
    QTest::newRow("kick without a client") << QByteArray("kick\n");
    QTest::newRow("kick a range") << QByteArray("kick 127.0.0.0/8\n");
    QTest::newRow("two words too many") << QByteArray("status now please\n");
    QTest::newRow("a bad SPEC") << QByteArray("allow 300.1.2.3\n");
    QTest::newRow("bytes that are not text") << QByteArray("status\xff\x00\n", 9);
    QTest::newRow("a line too long") << QByteArray(4096, 'x') + "\n";
    QTest::newRow("no line at all") << QByteArray("status");
}

// One error line each, and the hub goes on answering.
void TestControl::requestsThatWillNotDo()
{
    QFETCH(QByteArray, request);
    if (!hub_ || hub_->port() == 0 || !QFile::exists(socketOf(hub_->port())))
        startHub();
    const QByteArray answer = raw(hub_->port(), request);
    QVERIFY2(answer.startsWith("{\"error\":\"") && answer.endsWith("}\n") && answer.count('\n') == 1,
             answer.constData());
    QCOMPARE(raw(hub_->port(), "status\n"), QByteArray("{\"status\":\"0 clients connected\"}\n"));
}

void TestControl::noHubAnswers()
{
    const Answer answer = ask({"status", "--port", "1"});
    QCOMPARE(answer.exitCode, 1);
    QVERIFY(answer.err.startsWith("trelvana: no hub answers on port 1 ("));
    QCOMPARE(ask({"kick"}).exitCode, 2);
}

QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
