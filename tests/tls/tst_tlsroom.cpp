// A TLS listener beside the plain one: a TLS client (openssl s_client) and a
// plain one are one room, and receive the same bytes, history replies
// included; a handshake that never finishes is reset after the limit and
// counted as refused.

#include "HubProcess.h"
#include "LoopbackClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kStepMs = 10000;
const QByteArray kMarker("00000000000000@");

// A self-signed certificate for localhost, made for this run.
bool makeCertificate(const QTemporaryDir &dir)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("key.pem"), "-out",
                   dir.filePath("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
    return openssl.waitForFinished(kStepMs) && openssl.exitCode() == 0;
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

private:
    QStringList hubArguments() const
    {
        return {"--headless", "--port", "0", "--bind", "127.0.0.1", "--tls-port", "0",
                "--tls-cert", dir_.filePath("cert.pem"), "--tls-key", dir_.filePath("key.pem")};
    }
    QTemporaryDir dir_;
};

void TestTlsRoom::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY2(makeCertificate(dir_), "openssl could not make a certificate");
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

QTEST_GUILESS_MAIN(TestTlsRoom)
#include "tst_tlsroom.moc"
