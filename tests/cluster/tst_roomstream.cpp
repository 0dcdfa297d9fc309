// Where a hub of a cluster starts reading its room's stream, in-process:
// after the last clear point when the stream holds what follows it, else
// from the stream's first message; a clear point's message is its
// sequence in decimal digits, and one the stream never gave is none.

#include "RoomStream.h"

#include <QTest>

class TestRoomStream : public QObject {
    Q_OBJECT
private slots:
    void start_data();
    void start();
};

void TestRoomStream::start_data()
{
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("last");
    QTest::addColumn<QByteArray>("lastClear"); // null: no clear point held
    QTest::addColumn<quint64>("from");
    QTest::addColumn<bool>("clearPointLost");
    QTest::newRow("a new stream") << quint64(0) << quint64(0) << QByteArray() << quint64(1) << false;
    QTest::newRow("purged: counting goes on") << quint64(0) << quint64(40) << QByteArray() << quint64(41) << false;
    QTest::newRow("never cleared") << quint64(1) << quint64(40) << QByteArray() << quint64(1) << false;
    QTest::newRow("after the clear point") << quint64(1) << quint64(40) << QByteArray("30") << quint64(31) << false;
    QTest::newRow("cleared at the last message") << quint64(1) << quint64(40) << QByteArray("40") << quint64(41)
                                                 << false;
    QTest::newRow("the message before the first dropped") << quint64(11) << quint64(40) << QByteArray("10")
                                                          << quint64(11) << false;
    QTest::newRow("clear point dropped by the limits") << quint64(12) << quint64(40) << QByteArray("10")
                                                       << quint64(12) << true;
    // Anyone who may publish to the room's subjects can say anything: a
    // clear point past the last message would make the hub take the room's
    // next messages for ones it had, and relay none of them.
    QTest::newRow("past the last message") << quint64(1) << quint64(40) << QByteArray("41") << quint64(1) << false;
    QTest::newRow("far past it, dropped ones") << quint64(5) << quint64(40) << QByteArray("18446744073709551615")
                                               << quint64(5) << true;
    QTest::newRow("past the largest number") << quint64(1) << quint64(40) << QByteArray("18446744073709551616")
                                             << quint64(1) << false;
    for (const char *payload : {"", "+30", " 30", "30 ", "0x1e", "3e1", "-30"})
        QTest::newRow(qPrintable(QStringLiteral("not digits alone: '%1'").arg(QLatin1String(payload))))
            << quint64(1) << quint64(40) << QByteArray(payload) << quint64(1) << false;
}

void TestRoomStream::start()
{
    QFETCH(quint64, first);
    QFETCH(quint64, last);
    QFETCH(QByteArray, lastClear);
    QFETCH(quint64, from);
    QFETCH(bool, clearPointLost);
    StreamState stream{first, last, std::nullopt, {}, 0, std::nullopt};
    if (!lastClear.isNull())
        stream.lastClear = lastClear;
    const RoomStream::Start start = RoomStream::startOf(stream);
    QCOMPARE(start.from, from);
    QCOMPARE(start.clearPointLost, clearPointLost);
}

QTEST_GUILESS_MAIN(TestRoomStream)
#include "tst_roomstream.moc"
