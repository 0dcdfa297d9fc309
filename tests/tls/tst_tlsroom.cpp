// A TLS listener beside the plain one: a TLS client (openssl s_client) and a
// plain one are one room, and receive the same bytes, history replies
// included; a handshake that never finishes is reset after the limit and
// counted as refused; with a client CA, only a client whose certificate
// chains to it gets in.

#include "HubProcess.h"
#include "LoopbackClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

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

quint16 tlsPortOf(HubProcess &hub)
{
    static const QRegularExpression line(QStringLiteral("listening for TLS on [0-9.]+:(\\d+)\n"));
    QRegularExpressionMatch match;
    (void)QTest::qWaitFor(
        [&] { return (match = line.match(QString::fromLatin1(hub.standardError()))).hasMatch(); }, kStepMs);
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

} // namespace

class TestTlsRoom : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void tlsAndPlainClientsShareTheRoom();
    void unfinishedHandshakeIsResetAtTheLimit();
    void connectionLimitHoldsFromTheAccept();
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
                 && makeSelfSigned(dir_, "other-ca", "/CN=other CA") && makeSignedBy(dir_, "alice", "room-ca")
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
    QProcess tls;
    tls.start(QStringLiteral("openssl"),
              {"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(tlsPort), "-servername",
               "localhost"});
    QVERIFY(tls.waitForStarted(kStepMs));
    QByteArray tlsStream;
    auto tlsReceived = [&](const QByteArray &ending) {
        return QTest::qWaitFor(
            [&] {
                tls.waitForReadyRead(10);
                tlsStream += tls.readAllStandardOutput();
                return tlsStream.endsWith(ending);
            },
            kStepMs);
    };
    // The handshake is done when the hub relays what it sends.
    tls.write("hello over tls\n");
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith("hello over tls\n"); }, kStepMs));
    QVERIFY(tlsReceived("hello over tls\n"));

    QVERIFY(plain.send("from plain"));
    QVERIFY(tlsReceived("from plain"));

    tls.write("%\n");
    const QByteArray history = kMarker + "hello over tls\n\r\nfrom plain\r\n";
    QVERIFY(tlsReceived(history));
    QVERIFY(plain.waitUntil([&] { return plain.received().endsWith(history); }, kStepMs));
    QCOMPARE(plain.received(), tlsStream);

    tls.closeWriteChannel();
    tls.kill();
    tls.waitForFinished(kStepMs);
}

// A client that connects to the TLS port and says nothing holds a place in
// the room until the limit, then is reset and counted.
void TestTlsRoom::unfinishedHandshakeIsResetAtTheLimit()
{
    HubProcess hub(hubArguments());
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    LoopbackClient silent(tlsPort);
    QVERIFY(silent.connected());
    QTest::qWait(1000);
    QCOMPARE(hub.askStatus(), QByteArray("trelvana: 1 clients connected"));
    QVERIFY(silent.waitForEof(15000));
    QVERIFY(silent.wasReset());
    QCOMPARE(hub.askStatus(), QByteArray("trelvana: 0 clients connected (refused: handshake 1)"));
}

// --max-conns 2 with TLS clients: a third is refused at once, and once one
// of the two has left, the next is admitted and relays again.
void TestTlsRoom::connectionLimitHoldsFromTheAccept()
{
    HubProcess hub(hubArguments() + QStringList{"--max-conns", "2"});
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    auto connectTls = [&](QProcess &tls) {
        tls.start(QStringLiteral("openssl"),
                  {"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(tlsPort)});
        return tls.waitForStarted(kStepMs);
    };
    // What reaches the first client tells what the hub relayed.
    QProcess first, second, third, fourth;
    QByteArray heard;
    auto firstHears = [&](const QByteArray &line) {
        return QTest::qWaitFor(
            [&] {
                first.waitForReadyRead(10);
                heard += first.readAllStandardOutput();
                return heard.endsWith(line);
            },
            kStepMs);
    };
    QVERIFY(connectTls(first));
    first.write("first\n");
    QVERIFY(firstHears("first\n"));
    QVERIFY(connectTls(second));
    second.write("second\n");
    QVERIFY(firstHears("second\n"));

    QVERIFY(connectTls(third));
    QVERIFY2(third.waitForFinished(kStepMs), "a third client was let in");
    QCOMPARE(hub.askStatus(), QByteArray("trelvana: 2 clients connected (refused: max-conns 1)"));

    second.kill();
    QVERIFY(second.waitForFinished(kStepMs));
    QVERIFY(QTest::qWaitFor([&] { return hub.askStatus() == "trelvana: 1 clients connected (refused: max-conns 1)"; },
                            kStepMs));
    QVERIFY(connectTls(fourth));
    fourth.write("fourth\n");
    QVERIFY(firstHears("fourth\n"));
    first.kill();
    fourth.kill();
    first.waitForFinished(kStepMs);
    fourth.waitForFinished(kStepMs);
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
    HubProcess hub(hubArguments() + QStringList{"--tls-client-ca", dir_.filePath("room-ca.pem")});
    QVERIFY(hub.port() != 0);
    const quint16 tlsPort = tlsPortOf(hub);
    QVERIFY(tlsPort != 0);
    LoopbackClient plain(hub.port());
    QVERIFY(plain.connected());

    QStringList arguments{"s_client", "-quiet", "-connect", QStringLiteral("127.0.0.1:%1").arg(tlsPort)};
    if (!client.isEmpty())
        arguments << "-cert" << dir_.filePath(client + ".pem") << "-key" << dir_.filePath(client + ".key");
    QProcess tls;
    tls.start(QStringLiteral("openssl"), arguments);
    QVERIFY(tls.waitForStarted(kStepMs));
    tls.write("let me in\n");
    if (admitted) {
        QVERIFY(plain.waitUntil([&] { return plain.received() == "let me in\n"; }, kStepMs));
        QCOMPARE(hub.askStatus(), QByteArray("trelvana: 2 clients connected"));
        tls.kill();
    } else {
        QVERIFY2(tls.waitForFinished(kStepMs), "the refused client was not let go");
        QVERIFY(!plain.waitUntil([&] { return !plain.received().isEmpty(); }, 500));
        QCOMPARE(hub.askStatus(), QByteArray("trelvana: 1 clients connected (refused: handshake 1)"));
    }
    tls.waitForFinished(kStepMs);
}

QTEST_GUILESS_MAIN(TestTlsRoom)
#include "tst_tlsroom.moc"
