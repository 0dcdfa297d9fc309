// The control socket and its subcommands against the built binary, the
// headless hub and the window: the list of clients of every kind, a kick
// while the room goes on, rules added at run time, another user turned
// away, requests that will not do, and no hub at all; the options on
// either side of the subcommand; a room of ten thousand listed whole, and
// an answer cut short refused; where the socket is without a session's
// runtime directory.

#include "HubChecks.h"
#include "LoopbackClient.h"
#include "RequestListener.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The bound on most single waits, 10 s. It also limits each run of the tool in ask(), so a
// subcommand that hangs comes back as a failed Answer and doesn't stall the suite.
constexpr int kStepMs = 10000;
// Each of these clients costs this process one descriptor, so the test that uses it first checks
// the open-files limit against this number plus 64.
constexpr int kBigRoom = 10000;
// Another user, for the places a user without root may use.
const QString kNobody = QStringLiteral("65534");

// What one run of the tool left behind. The exit code starts at -1, which no normal exit can give,
// so a run that crashed or timed out can't pass for an expected 0, 1 or 2.
struct Answer {
    int exitCode = -1;
    QByteArray out, err;
};

sockaddr_un unixAddress(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // The braces zero the whole struct. The copy below takes the name without its terminator, and
    // the zeros after it in sun_path stand in for that.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    return address;
}

// Connected to the socket at `path`; -1 when nothing listens there.
int connectTo(const QString &path)
{
    const sockaddr_un address = unixAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything a socket gives until its end, waiting at most `waitMs` for
// each piece.
QByteArray readToEnd(int fd, int waitMs)
{
    QByteArray received;
    char buffer[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // A timeout and a poll error end the read the same way: what has come so far is returned,
        // with no sign that the end was not reached. The wait starts afresh for each piece, so a
        // slow but steady sender can take far longer than waitMs in all.
        if (::poll(&ready, 1, waitMs) <= 0)
            return received;
        // Zero is the peer's orderly end and a negative result is an error such as a reset. Both
        // stop the loop and keep the bytes already gathered, so callers judge by the content
        // alone.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return received;
        received.append(buffer, got);
    }
}

} // namespace

// Qt Test runs the private slots in the order declared, and calls a slot once for each row that
// its _data() partner adds. The slots share the two temporary directories and the hub in hub_,
// which outlives the slot that started it. A slot that wants a fresh hub calls startHub(), which
// also ends the one before.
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
    void noHubAnswers_data();
    void noHubAnswers();
    void optionsBeforeOrAfterTheSubcommand_data();
    void optionsBeforeOrAfterTheSubcommand();
    void aBigRoomIsListedWhole();
    void aShortAnswerFails_data();
    void aShortAnswerFails();
    void placeWithoutASession_data();
    void placeWithoutASession();

private:
    // As a shell outside a login session has it (after su -).
    static QProcessEnvironment withoutSession(const QString &temporary)
    {
        // Starts from the real environment so that PATH and the like still work, then takes out
        // both runtime directory variables. Leaving either in would let the outcome depend on the
        // session the tests are run from. TMPDIR leads to the caller's directory, where a user's
        // own place is then expected.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        environment.remove(QStringLiteral("RUNTIME_DIRECTORY"));
        environment.insert(QStringLiteral("TMPDIR"), temporary);
        return environment;
    }
    QProcessEnvironment environment() const
    {
        // Hub and tool must both be given this environment: they find each other only by working
        // out the same socket path from XDG_RUNTIME_DIR. Both variables that name a directory
        // point into this object's temporary ones, so a hub already running in the user's session
        // is not found there.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        environment.remove(QStringLiteral("RUNTIME_DIRECTORY"));
        environment.insert(QStringLiteral("TMPDIR"), temporary_.path());
        return environment;
    }
    QString socketOf(quint16 port) const
    {
        // For port 1 this gives trelvana/trelvana-1.sock under runtime_. It holds only for hubs
        // started with environment(); placeWithoutASession() works out its paths itself.
        return runtime_.filePath(QStringLiteral("trelvana/trelvana-%1.sock").arg(port));
    }
    Answer ask(const QStringList &arguments, const QString &asUser = {}) const
    {
        return ask(arguments, environment(), asUser);
    }
    static Answer ask(const QStringList &arguments, const QProcessEnvironment &environment,
                      const QString &asUser = {})
    {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        // With a user given, setpriv changes the uid and gid and then becomes the binary, so the
        // exit code is still the binary's. The supplementary groups are cleared because those of
        // root would otherwise stay with the process. Changing user this way needs root, so
        // callers that pass a user skip without it.
        if (asUser.isEmpty())
            tool.start(HubProcess::binary(), arguments);
        else
            tool.start(QStringLiteral("setpriv"), QStringList{"--reuid", asUser, "--regid", asUser, "--clear-groups",
                                                              HubProcess::binary()} + arguments);
        // False also when the program could not be started. The empty Answer then carries -1, and
        // the QProcess going out of scope kills a tool that is still running.
        if (!tool.waitForFinished(kStepMs))
            return {};
        // After a crash exitCode() means nothing, so -1 is put in its place.
        return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, tool.readAllStandardOutput(),
                tool.readAllStandardError()};
    }
    QJsonArray clients(quint16 port) const
    {
        // The exit code is not looked at. A failed run, broken JSON or a missing key all end as an
        // empty array, which suits the callers that poll until the row count is right: a failure
        // is just another try.
        const Answer answer = ask({"clients", "--json", "--port", QString::number(port)});
        return QJsonDocument::fromJson(answer.out).object().value("clients").toArray();
    }
    // One raw request on the socket, the answer's line back.
    QByteArray raw(quint16 port, const QByteArray &request) const
    {
        // Goes round the tool, so the hub gets requests that the tool's own checks might stop. An
        // empty result means no connection or no answer, which the callers' comparisons then
        // reject.
        const int fd = connectTo(socketOf(port));
        if (fd < 0)
            return {};
        (void)::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL);
        const QByteArray answer = readToEnd(fd, 8000); // past the hub's 5 s for a request
        ::close(fd);
        return answer;
    }
    HubProcess *startHub(const QStringList &more = {}, bool window = false)
    {
        // Port 0 lets the system pick a free port, so tests must take the real one from port(). A
        // result of 0 there is treated as a hub that did not come up, which is why nearly every
        // test checks it first.
        QStringList arguments{"--port", "0", "--bind", "127.0.0.1"};
        if (!window)
            arguments.prepend("--headless");
        QProcessEnvironment env = environment();
        // The offscreen platform lets the window be built on a machine without a display.
        if (window)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The new hub is started before the assignment destroys the old one, so for a moment both
        // run. Their ports differ, and so do the names of their sockets. The pointer returned
        // belongs to hub_ and is good only until the next startHub().
        hub_ = std::make_unique<HubProcess>(arguments + more, env);
        return hub_.get();
    }

    QTemporaryDir runtime_;
    QTemporaryDir temporary_;
    // Declared after the directories, so it is destroyed before them: the hub is gone by the time
    // the directory with its socket is removed.
    std::unique_ptr<HubProcess> hub_;
};

void TestControl::initTestCase()
{
    // This process holds one end of every client of the big room.
    rlimit limit{};
    // A process may raise its soft limit as far as the hard one without privilege. The result of
    // setting it is not checked here, because aBigRoomIsListedWhole() reads the limit again and
    // skips when it is too low.
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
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
    // The mask drops the file type bits, which would otherwise make a socket's mode unequal to
    // 0600.
    QCOMPARE(file.st_mode & 0777, 0600u);
    LoopbackClient client(hub.port());
    QVERIFY(client.connected());
    const Answer answer = ask({"status", "--port", QString::number(hub.port())});
    QCOMPARE(answer.exitCode, 0);
    // The one client is the loopback connection. The tool's own connection on the control socket
    // is not counted.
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
    // A throwaway self-signed certificate. With -nodes the key is written without a passphrase, so
    // the hub can load it unattended.
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                              dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "1",
                                              "-subj", "/CN=localhost"});
    QVERIFY(openssl.waitForFinished(kStepMs) && openssl.exitCode() == 0);
    HubProcess &hub = *startHub({"--tls-port", "0", "--tls-cert", dir.filePath("cert.pem"), "--tls-key",
                                 dir.filePath("key.pem"), "--web-port", "0"});
    QVERIFY(hub.port() != 0);
    // Both extra ports were asked for as 0 too, so the numbers are read from what the hub
    // announces, each found by the words before it.
    const quint16 tls = hub.announcedPort(QStringLiteral("listening for TLS on"));
    const quint16 web = hub.announcedPort(QStringLiteral("listening for browsers on https://"));
    QVERIFY(tls != 0 && web != 0);

    LoopbackClient plain(hub.port());
    QVERIFY(plain.send("hello\n"));
    // The hub sends a client's bytes back to the sender as well. Waiting for them shows the plain
    // client was accepted before the next one starts, which the order of the rows below depends
    // on.
    QVERIFY(plain.waitUntil([&] { return plain.received() == "hello\n"; }, kStepMs));
    QProcess secure;
    secure.start(QStringLiteral("openssl"), {"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(tls)});
    QVERIFY(secure.waitForStarted(kStepMs));
    secure.write("over tls\n");
    // When this text reaches the plain client, the TLS handshake is over and both counters checked
    // later have their final values.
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
    // The script checks no certificate, as the one made above is self-signed, and then stays
    // connected for 20 s. That outlasts the wait of at most 10 s for the listing, and the kill at
    // the end cuts the rest short.
    QProcess browser;
    browser.start(QStringLiteral("/usr/bin/python3"), {"-c", kBrowser, QString::number(web)});
    QVERIFY(browser.waitForStarted(kStepMs));
    // Each is listed from its accept; the WebSocket one reads once its
    // handshake and upgrade are done.
    QJsonArray rows;
    // Each try runs the tool again and leaves its answer in rows for the checks after the wait.
    // The size is tested first, so rows[2] is looked at only when it exists.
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
        // Starting from 0, this asks for ids of 1 or more that strictly rise, which proves both
        // that no id repeats and that the rows come in order of arrival.
        QVERIFY(row.value("id").toInteger() > lastId);
        lastId = row.value("id").toInteger();
        QCOMPARE(row.value("address").toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(row.value("port").toInt() > 0);
        QCOMPARE(row.value("state").toString(), QStringLiteral("reading"));
    }
    QCOMPARE(transports, QStringList({"tcp", "tls", "websocket+tls"}));
    const QJsonObject first = rows[0].toObject();
    // The plain client sent "hello\n", 6 bytes. It was sent those 6 back and the 9 of "over
    // tls\n", so 15 went out.
    QCOMPARE(first.value("bytes_in").toInteger(), qint64(6));
    QCOMPARE(first.value("bytes_out").toInteger(), qint64(6 + 9));
    QCOMPARE(rows[1].toObject().value("bytes_in").toInteger(), qint64(9)); // the text, not its records

    const Answer table = ask({"clients", "--port", QString::number(hub.port())});
    QCOMPARE(table.exitCode, 0);
    const QList<QByteArray> lines = table.out.trimmed().split('\n');
    // One header and three clients; trimmed() takes off the last newline, which would otherwise
    // add an empty fifth piece. In lines[2], the second client, the spaces around "tls" keep it
    // from matching "websocket+tls".
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith("ID  ADDRESS"));
    QVERIFY(lines[2].contains(" tls "));
    // Each kill is followed by a wait so that the QProcess objects are not destroyed with their
    // programs still running.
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
    // A connect can succeed before the hub has accepted it, so the listing is polled until all
    // three are in. Rows come in order of arrival, and the flooder connected first, so rows[0] is
    // the one to kick.
    QVERIFY(QTest::qWaitFor([&] { return (rows = clients(hub.port())).size() == 3; }, kStepMs));
    const QString id = QString::number(rows[0].toObject().value("id").toInteger());
    // 64 MiB, eight times what the listener is then waited on to receive, so that the kick comes
    // in the middle of the flood. The result of that wait is dropped: on a slow machine the kick
    // goes ahead after 10 s anyway.
    peers.send(flooder, QByteArray(64 << 20, 'f'));
    (void)peers.pumpUntil([&] { return peers[listener].received > (8 << 20); }, kStepMs);

    const Answer kicked = ask({"kick", id, "--port", QString::number(hub.port())});
    QCOMPARE(kicked.exitCode, 0);
    QCOMPARE(kicked.out, QByteArray("1 client(s) reset\n"));
    QVERIFY(peers.pumpUntil([&] { return peers[flooder].ended; }, kStepMs));
    // Marks the end of what the listener already has, so the search below looks only at what
    // arrives after the kick. The wait there is 30 s and not kStepMs, since flood data still
    // queued for the listener comes ahead of the talker's line.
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
    // Being refused means a reset and not an orderly close, so the end of the stream alone is not
    // enough.
    QVERIFY(denied.waitForEof(kStepMs) && denied.wasReset());
    QCOMPARE(ask({"allow", "127.0.0.3/32", "--port", QString::number(hub.port())}).exitCode, 0);
    LoopbackClient other(QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.1"), hub.port());
    // No rule names 127.0.0.4. It is refused because, once there is an allow rule, an address that
    // matches none is kept out.
    QVERIFY(other.waitForEof(kStepMs) && other.wasReset());
    LoopbackClient allowed(QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.1"), hub.port());
    QVERIFY(allowed.send("allowed\n"));
    QVERIFY(in.waitUntil([&] { return in.received() == "allowed\n"; }, kStepMs));
    QCOMPARE_STATUS(hub, QByteArray("trelvana: 2 clients connected (refused: rule 2)"));
    // An IPv4 prefix has at most 32 bits, so /33 is not a range. The exit code is 1, unlike the 2
    // that a wrong option or a missing argument gives.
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
    // Qt's permissions are hex digits, in the order owner, current user, group, others, so 0x7755
    // is mode 0755 and 0x7700 is 0700. The outer directory is opened first so that the trelvana
    // directory alone is what keeps the other user out.
    QVERIFY(QFile::setPermissions(runtime_.path(), QFile::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(runtime_.filePath("trelvana"), QFile::Permissions(0x7700)));
    const Answer shut = ask(status, QStringLiteral("65534"));
    QCOMPARE(shut.exitCode, 1);
    QVERIFY2(shut.err.contains("Permission denied"), shut.err.constData());
    QVERIFY(QFile::setPermissions(runtime_.filePath("trelvana"), QFile::Permissions(0x7755)));
    // Connecting to a Unix socket on Linux needs write permission on it, hence 0777. With the file
    // system no longer in the way, the refusal that follows has to come from the hub itself.
    QVERIFY(QFile::setPermissions(socketOf(hub.port()), QFile::Permissions(0x7777)));
    const Answer refused = ask(status, QStringLiteral("65534"));
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("not the hub's user"), refused.err.constData());
    // runtime_ is shared with the slots that come after, so its owner-only mode is put back.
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
    // The length is given because the text holds a zero byte: six letters, 0xff, the zero and the
    // newline make 9. Without it the array would stop at the zero and lose its newline, which is
    // the case of the last row instead.
    QTest::newRow("bytes that are not text") << QByteArray("status\xff\x00\n", 9);
    QTest::newRow("a line too long") << QByteArray(4096, 'x') + "\n";
    QTest::newRow("no line at all") << QByteArray("status");
}

// One error line each, and the hub goes on answering.
void TestControl::requestsThatWillNotDo()
{
    QFETCH(QByteArray, request);
    // One hub is carried over from row to row, or even from an earlier slot. A new one is started
    // only when there is none, it has no port, or its socket is gone, as after a hub told to stop.
    if (!hub_ || hub_->port() == 0 || !QFile::exists(socketOf(hub_->port())))
        startHub();
    const QByteArray answer = raw(hub_->port(), request);
    QVERIFY2(answer.startsWith("{\"error\":\"") && answer.endsWith("}\n") && answer.count('\n') == 1,
             answer.constData());
    // Asked on a new connection after each bad request, so a request that brought the hub down
    // fails in its own row and not in the next.
    QCOMPARE(raw(hub_->port(), "status\n"), QByteArray("{\"status\":\"0 clients connected\"}\n"));
}

void TestControl::noHubAnswers_data()
{
    QTest::addColumn<bool>("session");
    QTest::newRow("in a session") << true;
    QTest::newRow("outside a session") << false;
}

// The line names every place looked in, in order, and why each gave
// nothing; outside a session, that XDG_RUNTIME_DIR is not set.
void TestControl::noHubAnswers()
{
    QFETCH(bool, session);
    // A user's own place has the effective uid in its name, so for uid 1000 it is
    // trelvana-1000/trelvana-1.sock under TMPDIR.
    const QString own = temporary_.filePath(QStringLiteral("trelvana-%1/trelvana-1.sock").arg(::geteuid()));
    const Answer answer = ask({"status", "--port", "1"}, session ? environment() : withoutSession(temporary_.path()));
    QCOMPARE(answer.exitCode, 1);
    const QString missing = QStringLiteral(" (No such file or directory)");
    QString expected = QStringLiteral("trelvana: no hub answers on port 1; looked for ");
    // In a session three places are expected: the runtime directory, /run/trelvana and the user's
    // own. Outside one the first drops out and the closing note is added. The whole line is
    // compared, so a change in order or punctuation fails too.
    if (session)
        expected += socketOf(1) + missing + QStringLiteral(", ");
    expected += QStringLiteral("/run/trelvana/trelvana-1.sock") + missing + QStringLiteral(", ") + own + missing;
    if (!session)
        expected += QStringLiteral("; XDG_RUNTIME_DIR is not set");
    QCOMPARE(QString::fromLocal8Bit(answer.err), expected + u'\n');
    // A kick that names no client is a usage error, hence 2 and not the 1 of a hub that can't be
    // reached.
    QCOMPARE(ask({"kick"}).exitCode, 2);
}

void TestControl::optionsBeforeOrAfterTheSubcommand_data()
{
    QTest::addColumn<QStringList>("arguments"); // PORT and SOCKET stand for the hub's
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    const QByteArray none = "0 clients connected\n";
    QTest::newRow("after") << QStringList{"status", "--port", "PORT"} << 0 << none << QByteArray();
    QTest::newRow("before") << QStringList{"--port", "PORT", "status"} << 0 << none << QByteArray();
    QTest::newRow("on both sides") << QStringList{"--json", "clients", "--port=PORT"} << 0
                                   << QByteArray("{\"clients\":[]}\n") << QByteArray();
    QTest::newRow("the socket before") << QStringList{"--socket=SOCKET", "status"} << 0 << none << QByteArray();
    QTest::newRow("a value after options")
        << QStringList{"--port", "PORT", "--json", "kick", "99"} << 1 << QByteArray()
        << QByteArray("trelvana: no client is 99\n");
    QTest::newRow("a bad port before")
        << QStringList{"--port", "0", "status"} << 2 << QByteArray()
        << QByteArray("trelvana: --port wants the hub's port, from 1 to 65535 (try --help)\n");
    // An option of the hub's may take any word as its value: the words
    // are then the hub's, which says what is wrong with them.
    QTest::newRow("a hub's option first") << QStringList{"--room", "status"} << 2 << QByteArray()
                                          << QByteArray("trelvana: --room goes with --cluster (try --help)\n");
}

void TestControl::optionsBeforeOrAfterTheSubcommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    HubProcess &hub = *startHub();
    QVERIFY(hub.port() != 0);
    // This replaces inside each string, so "--port=PORT" is filled in as well as a lone "PORT". It
    // minds case, which leaves the option name "--port" alone.
    arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(hub.port()));
    arguments.replaceInStrings(QStringLiteral("SOCKET"), socketOf(hub.port()));
    const Answer answer = ask(arguments);
    // Compared before the exit code, so that a failing row shows the tool's own message first.
    QCOMPARE(answer.err, err);
    QCOMPARE(answer.out, out);
    QCOMPARE(answer.exitCode, exitCode);
}

// Ten thousand clients, a listing of about 1.5 MB: the JSON whole, each
// client once, the table a row each. Meanwhile a peer that asks and does
// not read holds up nobody else, and is let go, on what it took, once the
// hub's time to send is up.
void TestControl::aBigRoomIsListedWhole()
{
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    // 10000 clients and 64 spare make 10064 descriptors; initTestCase() has already raised the
    // soft limit as far as it goes.
    if (limit.rlim_cur < rlim_t(kBigRoom + 64))
        QSKIP("the hard open-files limit is too low for this many clients");
    HubProcess &hub = *startHub();
    QVERIFY(hub.port() != 0);
    const QString port = QString::number(hub.port());
    const ProcessProbe probe(hub.pid());
    PeerSet peers(hub.port());
    QCOMPARE(int(connectAccepted(peers, probe, kBigRoom).size()), kBigRoom);

    // This connection asks for the listing and is not read until near the end of the test. The
    // answer is larger than what the socket takes in unread, so the hub is left with a part it
    // can't send while the requests below must still be served.
    const int stalled = connectTo(socketOf(hub.port()));
    QVERIFY(stalled >= 0);
    QCOMPARE(::send(stalled, "clients\n", 8, MSG_NOSIGNAL), ssize_t(8));
    // Started once the request is out, so the wait further down can take off the time that the two
    // listings used.
    QElapsedTimer sinceAsked;
    sinceAsked.start();

    const Answer json = ask({"clients", "--json", "--port", port});
    QCOMPARE(json.err, QByteArray());
    QCOMPARE(json.exitCode, 0);
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(json.out, &parsed);
    // On a parse error the offset is shown beside the size, which tells a listing cut at its end
    // from one damaged in the middle.
    QVERIFY2(parsed.error == QJsonParseError::NoError,
             qPrintable(QStringLiteral("%1 at %2 of %3 bytes")
                            .arg(parsed.errorString())
                            .arg(parsed.offset)
                            .arg(json.out.size())));
    const QJsonArray rows = document.object().value("clients").toArray();
    QCOMPARE(rows.size(), kBigRoom);
    // The row count alone would not notice one client listed twice and another left out; the set
    // drops repeats, so its size must also be 10000.
    std::set<qint64> ids;
    for (const QJsonValue &row : rows)
        ids.insert(row.toObject().value("id").toInteger());
    QCOMPARE(int(ids.size()), kBigRoom);

    const Answer table = ask({"clients", "--port", port});
    QCOMPARE(table.exitCode, 0);
    QCOMPARE(int(table.out.count('\n')), kBigRoom + 1);
    qInfo("%d clients: %lld bytes of JSON, %lld of table", kBigRoom, qlonglong(json.out.size()),
          qlonglong(table.out.size()));

    const auto sendTime = std::chrono::milliseconds(RequestListener::kSendTime).count();
    // Waits out what is left of the hub's time to send, and one second more. If the listings took
    // 3 s, the wait is 3 s shorter; if they took longer than the whole span, it is zero.
    QTest::qWait(int(std::max<qint64>(0, sendTime + 1000 - sinceAsked.elapsed())));
    const QByteArray taken = readToEnd(stalled, 2000);
    ::close(stalled);
    // A whole answer ends in a newline. The stalled reader must hold something, less than the full
    // listing, and not that last newline, which shows the hub gave up partway.
    QVERIFY2(!taken.isEmpty() && taken.size() < json.out.size() && !taken.endsWith('\n'),
             qPrintable(
                 QStringLiteral("the stalled reader got %1 bytes of %2").arg(taken.size()).arg(json.out.size())));
    QCOMPARE(ask({"status", "--port", port}).exitCode, 0);
}

void TestControl::aShortAnswerFails_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("readsRequest"); // false: closed unread, a reset
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err"); // %1: the socket, %2: the bytes sent
    QTest::newRow("whole") << QByteArray("{\"clients\":[]}\n") << true << 0 << QString();
    QTest::newRow("cut inside") << QByteArray("{\"clients\":[{\"id\":1,\"addr") << true << 1
                                << QStringLiteral("the answer from %1 was cut short after %2 bytes");
    // Valid JSON and still refused: the newline is what marks an answer as whole, so the tool
    // can't take a cut that happens to fall on a closing brace for the end.
    QTest::newRow("no newline at the end") << QByteArray("{\"clients\":[]}") << true << 1
                                           << QStringLiteral("the answer from %1 was cut short after %2 bytes");
    // On Linux, closing a Unix stream socket with unread data in it gives the other side a
    // connection reset instead of a plain end. Leaving the request unread is how this row brings
    // that about.
    QTest::newRow("a reset") << QByteArray("{\"clients\":[{\"id\":1") << false << 1
                             << QStringLiteral("the answer from %1 was cut short after %2 bytes "
                                               "(Connection reset by peer)");
    QTest::newRow("two lines") << QByteArray("{\"clients\":[]}\n{\"clients\":[]}\n") << true << 1
                               << QStringLiteral("the hub at %1 said more than one answer");
    QTest::newRow("nothing") << QByteArray() << true << 1 << QStringLiteral("the hub at %1 gave no answer");
    QTest::newRow("not JSON") << QByteArray("clients\n") << true << 1
                              << QStringLiteral("the hub's answer is not a JSON object");
}

// A stand-in for the hub answers as the row says and closes: only a whole
// answer is printed, anything less is one line on stderr and exit 1.
void TestControl::aShortAnswerFails()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, readsRequest);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hub.sock"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(HubProcess::binary(), {"clients", "--json", "--socket", path});
    pollfd incoming{listener, POLLIN, 0};
    // Polling before the accept puts a limit on it: a tool that never connects fails the test
    // after 10 s and does not block it for good.
    QCOMPARE(::poll(&incoming, 1, kStepMs), 1);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    QVERIFY(peer >= 0);
    pollfd request{peer, POLLIN, 0};
    // Needed in the rows that don't read, too. If the socket were closed before the request had
    // arrived, there would be no unread data and so no reset.
    QCOMPARE(::poll(&request, 1, kStepMs), 1); // the request is here
    if (readsRequest) {
        char line[64];
        QCOMPARE(::recv(peer, line, sizeof line, 0), ssize_t(8)); // "clients\n"
    }
    // The "nothing" row passes here as well, since sending 0 bytes returns 0. MSG_NOSIGNAL turns a
    // tool that has already gone into a failed comparison and not a SIGPIPE that ends the test
    // program.
    QCOMPARE(::send(peer, sent.constData(), std::size_t(sent.size()), MSG_NOSIGNAL), ssize_t(sent.size()));
    ::close(peer);
    QVERIFY(tool.waitForFinished(kStepMs));
    // Plain replacement and not arg(), because some rows have no %2 and one has no marker at all.
    // In the "cut inside" row 25 bytes are sent, so the line reads "cut short after 25 bytes".
    err.replace(QStringLiteral("%1"), path).replace(QStringLiteral("%2"), QString::number(sent.size()));
    QCOMPARE(QString::fromLocal8Bit(tool.readAllStandardError()),
             err.isEmpty() ? QString() : QStringLiteral("trelvana: ") + err + u'\n');
    QCOMPARE(tool.readAllStandardOutput(), exitCode == 0 ? sent : QByteArray());
    QCOMPARE(tool.exitCode(), exitCode);
}

void TestControl::placeWithoutASession_data()
{
    QTest::addColumn<QString>("user"); // empty: root
    QTest::addColumn<QString>("found"); // what is in the place: nothing, a link, ...
    QTest::addColumn<QString>("problem"); // %1: the user's own directory
    QTest::newRow("root") << QString() << QString() << QString();
    QTest::newRow("a user") << kNobody << QString() << QString();
    QTest::newRow("a user, the place a link")
        << kNobody << QStringLiteral("link")
        << QStringLiteral("%1 is a symbolic link, not a directory of this user's own");
    QTest::newRow("a user, the place another's") << kNobody << QStringLiteral("another's")
                                                 << QStringLiteral("%1 belongs to uid 0, not to this user (uid 65534)");
    QTest::newRow("a user, the place open to others") << kNobody << QStringLiteral("open")
                                                      << QStringLiteral("%1 is open to others (mode 0755), not 0700");
}

// Without XDG_RUNTIME_DIR (after su -) root's hub keeps its socket in
// /run/trelvana/, another user's in a directory of the user's own under
// TMPDIR, made 0700; one that is not the user's own is used by neither
// the hub nor the subcommands, and both say why.
void TestControl::placeWithoutASession()
{
    QFETCH(QString, user);
    QFETCH(QString, found);
    QFETCH(QString, problem);
    if (::getuid() != 0)
        QSKIP("needs root, to be root and another user");
    QTemporaryDir temporary;
    // Open to all, so that the unprivileged user can make a directory here, with the sticky bit to
    // keep users from removing each other's.
    QCOMPARE(::chmod(QFile::encodeName(temporary.path()).constData(), 01777), 0); // as /tmp is
    const uid_t uid = user.isEmpty() ? 0 : uid_t(user.toUInt());
    const QString own = temporary.filePath(QStringLiteral("trelvana-%1").arg(uid));
    const QByteArray ownName = QFile::encodeName(own);
    // The link leads to a directory that would do in itself, 0700 and the user's own, so being a
    // link is the only thing that can rule it out. The next two cases are likewise wrong in one
    // respect each: the owner, then the mode.
    if (found == u"link") {
        const QByteArray elsewhere = QFile::encodeName(temporary.filePath(QStringLiteral("elsewhere")));
        QCOMPARE(::mkdir(elsewhere.constData(), 0700), 0);
        QCOMPARE(::chown(elsewhere.constData(), uid, uid), 0);
        QCOMPARE(::symlink(elsewhere.constData(), ownName.constData()), 0);
    } else if (found == u"another's") {
        QCOMPARE(::mkdir(ownName.constData(), 0700), 0);
    } else if (found == u"open") {
        QCOMPARE(::mkdir(ownName.constData(), 0700), 0);
        QCOMPARE(::chown(ownName.constData(), uid, uid), 0);
        // The mode is set with chmod because the one passed to mkdir is cut down by the umask.
        QCOMPARE(::chmod(ownName.constData(), 0755), 0);
    }
    // Root's place is the system's: left as it was found.
    const bool systemPlaceWasThere = QFileInfo::exists(QStringLiteral("/run/trelvana"));
    // Runs however the test is left, including the return inside a failed check. rmdir removes
    // only an empty directory, so a socket still in there keeps the place standing.
    const auto leaveSystemPlace = qScopeGuard([&] {
        if (!systemPlaceWasThere)
            ::rmdir("/run/trelvana"); // only when empty
    });
    const QProcessEnvironment outside = withoutSession(temporary.path());
    // The same change of user that ask() makes, here for the hub, so that hub and tool run as one
    // user and work out the same place.
    const QStringList runner =
        user.isEmpty() ? QStringList() : QStringList{"setpriv", "--reuid", user, "--regid", user, "--clear-groups"};
    hub_ = std::make_unique<HubProcess>(QStringList{"--headless", "--port", "0", "--bind", "127.0.0.1"}, outside,
                                        runner, HubProcess::Session::None);
    HubProcess &hub = *hub_;
    // Holds in the problem rows too: a hub that can't have its control socket still opens its port
    // and serves the room.
    QVERIFY(hub.port() != 0);
    const QString port = QString::number(hub.port());
    const Answer status = ask({"status", "--port", port}, outside, user);
    if (!problem.isEmpty()) {
        // The hub and the tool must give the same reason, so one text is filled in once and looked
        // for in the output of both.
        const QByteArray why = problem.arg(own).toLocal8Bit();
        QVERIFY2(hub.standardError().contains("trelvana: no control socket: " + why + '\n'),
                 hub.standardError().constData());
        QCOMPARE(status.exitCode, 1);
        QVERIFY2(status.err.startsWith("trelvana: no hub answers on port " + port.toLatin1())
                     && status.err.contains(why) && status.err.endsWith("; XDG_RUNTIME_DIR is not set\n"),
                 status.err.constData());
        return;
    }
    const QString directory = user.isEmpty() ? QStringLiteral("/run/trelvana") : own;
    const QString socket = directory + QStringLiteral("/trelvana-") + port + QStringLiteral(".sock");
    struct stat place{};
    // lstat does not follow links, so a link put in the directory's place would show as one and
    // fail the next check.
    QCOMPARE(::lstat(QFile::encodeName(directory).constData(), &place), 0);
    QVERIFY(S_ISDIR(place.st_mode));
    QCOMPARE(place.st_uid, uid);
    // The wider mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700
    // with none of them set.
    QCOMPARE(place.st_mode & 07777, 0700u);
    QVERIFY(QFile::exists(socket));
    QCOMPARE(status.err, QByteArray());
    QCOMPARE(status.out, QByteArray("0 clients connected\n"));
    QCOMPARE(status.exitCode, 0);
    hub.signal(SIGTERM);
    QVERIFY(hub.waitForExit());
    QVERIFY(!QFile::exists(socket));
}

QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
