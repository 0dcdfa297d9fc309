// What a hub checks of its NATS set-up before it connects, in-process: a
// credentials file is two blocks in the order the NATS library reads them,
// a JWT and a user's nkey seed whose checksum holds; and the words a hub says of a stream made before it
// with other settings name each setting found and, where it differs, what
// the hub would have made.

#include "CredentialsText.h"
#include "NatsCredentials.h"
#include "StreamSettings.h"

#include <QTest>

namespace {

const QByteArray &kJwt = kCredentialsJwt;
const QByteArray &kSeed = kCredentialsSeed;

QByteArray credentials(const QByteArray &jwt, const QByteArray &seed)
{
    return credentialsText(jwt, seed);
}

} // namespace

class TestNatsSetup : public QObject {
    Q_OBJECT
private slots:
    void credentials_data();
    void credentials();
    void foundSettings_data();
    void foundSettings();
};

void TestNatsSetup::credentials_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("fault"); // empty: a credentials file
    QTest::newRow("as nsc writes it") << ::credentials(kJwt, kSeed) << QByteArray();
    QByteArray crlf = ::credentials(kJwt, kSeed);
    crlf.replace("\n", "\r\n");
    QTest::newRow("CR LF line ends") << crlf << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray("no -----BEGIN");
    QTest::newRow("a PEM key instead") << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n")
                                       << QByteArray("first block is no JWT");
    QTest::newRow("the seed alone") << QByteArray("-----BEGIN USER NKEY SEED-----\n" + kSeed + "\n------END USER NKEY SEED------\n")
                                    << QByteArray("first block is no JWT");
    QTest::newRow("a JWT of two parts") << ::credentials("eyJ0eXAi.eyJzdWIi", kSeed) << QByteArray("first block is no JWT");
    QTest::newRow("a JWT with a space") << ::credentials("eyJ0 eXAi.eyJzdWIi.c2ln", kSeed)
                                        << QByteArray("first block is no JWT");
    QTest::newRow("the JWT alone") << QByteArray("-----BEGIN NATS USER JWT-----\n" + kJwt + "\n------END NATS USER JWT------\n")
                                   << QByteArray("no second block");
    QTest::newRow("the blocks swapped") << ::credentials(kSeed, kJwt) << QByteArray("first block is no JWT");
    QTest::newRow("an account's seed") << ::credentials(kJwt, "SA" + kSeed.mid(2)) << QByteArray("no user's nkey seed");
    QTest::newRow("a public key, not a seed") << ::credentials(kJwt, "UAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5C")
                                              << QByteArray("no user's nkey seed");
    QTest::newRow("the seed cut short") << ::credentials(kJwt, kSeed.chopped(1)) << QByteArray("not 58 base32 letters");
    QTest::newRow("the seed in lower case") << ::credentials(kJwt, "SU" + kSeed.mid(2).toLower())
                                            << QByteArray("not 58 base32 letters");
    QByteArray flipped = kSeed;
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    QTest::newRow("one letter of the seed changed") << ::credentials(kJwt, flipped) << QByteArray("damaged");
}

void TestNatsSetup::credentials()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, fault);
    const std::optional<QByteArray> found = credentialsFault(text);
    if (fault.isEmpty()) {
        QVERIFY2(!found, found ? found->constData() : "");
        return;
    }
    QVERIFY(found);
    QVERIFY2(found->contains(fault), found->constData());
    // Nothing of the file is quoted back: the seed is a secret.
    QVERIFY2(!found->contains("UAACAQ"), found->constData());
}

void TestNatsSetup::foundSettings_data()
{
    QTest::addColumn<StreamSettings>("found");
    QTest::addColumn<int>("asked"); // replicas
    QTest::addColumn<QByteArray>("words");
    const QByteArray rest = "at most 1000000 messages, at most 1073741824 bytes, no age limit, the server's message "
                            "size, full: drops oldest, duplicates dropped within 120 s";
    QTest::newRow("as made") << StreamSettings{} << 1 << "1 replica, file storage, " + rest;
    StreamSettings three;
    three.replicas = 3;
    QTest::newRow("three replicas, one asked") << three << 1 << "3 replicas (not 1 replica), file storage, " + rest;
    QTest::newRow("one, three asked") << StreamSettings{} << 3 << "1 replica (not 3 replicas), file storage, " + rest;
    StreamSettings operators;
    operators.fileStorage = false;
    operators.maxMessages = 2;
    operators.maxBytes = -1;
    operators.maxAge = std::int64_t(3600) * 1'000'000'000;
    operators.maxMessageSize = 4096;
    operators.discardNew = true;
    operators.duplicatesWindow = 500'000'000;
    QTest::newRow("an operator's own")
        << operators << 1
        << QByteArray("1 replica, memory storage (not file storage), at most 2 messages (not at most 1000000 "
                      "messages), no limit of bytes (not at most 1073741824 bytes), kept 3600 s (not no age limit), "
                      "messages of at most 4096 bytes (not the server's message size), full: refuses new (not full: "
                      "drops oldest), duplicates dropped within 0.5 s (not duplicates dropped within 120 s)");
}

void TestNatsSetup::foundSettings()
{
    QFETCH(StreamSettings, found);
    QFETCH(int, asked);
    QFETCH(QByteArray, words);
    StreamSettings made;
    made.replicas = asked;
    QCOMPARE(describeSettings(found, made), words);
}

QTEST_GUILESS_MAIN(TestNatsSetup)
#include "tst_natssetup.moc"
