// The message log's rules: how a chunk becomes a line, how lines are counted
// (CR LF ends a line, a long line takes one row per started width, an empty
// last line is not counted), and that every byte survives.

#include "MessageLog.h"

#include <QTest>

class TestMessageLog : public QObject {
    Q_OBJECT
private slots:
    void appendAndCount_data();
    void appendAndCount();
    void keepsEveryByte();
    void appendAfterUnterminatedEdit();
    void editsRecountAndNotify();
    void clearEmptiesAndNotifies();
};

using Chunks = QList<QByteArray>;

void TestMessageLog::appendAndCount_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qsizetype>("lines");

    QTest::newRow("nothing") << Chunks{} << QByteArray() << qsizetype(0);
    QTest::newRow("one word") << Chunks{"hello"} << QByteArray("hello\r\n") << qsizetype(1);
    QTest::newRow("two chunks") << Chunks{"a", "b"} << QByteArray("a\r\nb\r\n") << qsizetype(2);
    QTest::newRow("chunk ending in CR LF adds an empty line")
        << Chunks{"x\r\n"} << QByteArray("x\r\n\r\n") << qsizetype(2);
    QTest::newRow("lone CR and LF do not end lines")
        << Chunks{"a\rb\nc"} << QByteArray("a\rb\nc\r\n") << qsizetype(1);
    QTest::newRow("CR at a chunk's end stays in its line")
        << Chunks{"a\r", "\nb"} << QByteArray("a\r\r\n\nb\r\n") << qsizetype(2);
    QTest::newRow("empty chunk is an empty line") << Chunks{""} << QByteArray("\r\n") << qsizetype(1);
    QTest::newRow("64 bytes fit one row") << Chunks{QByteArray(64, 'w')} << QByteArray(64, 'w') + "\r\n"
                                          << qsizetype(1);
    QTest::newRow("65 bytes wrap to two rows")
        << Chunks{QByteArray(65, 'w')} << QByteArray(65, 'w') + "\r\n" << qsizetype(2);
    QTest::newRow("wrapped lines inside a multi-line chunk")
        << Chunks{QByteArray(130, 'w') + "\r\nshort"} << QByteArray(130, 'w') + "\r\nshort\r\n"
        << qsizetype(4);
}

void TestMessageLog::appendAndCount()
{
    QFETCH(Chunks, chunks);
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, lines);

    MessageLog log;
    for (const QByteArray &chunk : chunks)
        log.appendLine(chunk);
    QCOMPARE(log.text(), text);
    QCOMPARE(log.rowCount(), lines);
    // The kept count must equal a count made from scratch.
    log.recount();
    QCOMPARE(log.rowCount(), lines);
}

void TestMessageLog::keepsEveryByte()
{
    QByteArray every;
    for (int b = 0; b < 256; ++b)
        every.append(char(b));
    MessageLog log;
    log.appendLine(QByteArray("ab\0cd", 5));
    log.appendLine(every);
    QCOMPARE(log.text(), QByteArray("ab\0cd\r\n", 7) + every + "\r\n");
}

// The operator may leave a last line without Enter; the next chunk then
// starts a line of its own after it.
void TestMessageLog::appendAfterUnterminatedEdit()
{
    MessageLog log;
    log.appendLine("a");
    log.replace(log.text().size(), 0, "typed");
    QCOMPARE(log.rowCount(), 2);
    log.appendLine("b");
    QCOMPARE(log.text(), QByteArray("a\r\ntyped\r\nb"));
    QCOMPARE(log.rowCount(), 3);
    log.appendLine("c");
    QCOMPARE(log.text(), QByteArray("a\r\ntyped\r\nb\r\nc"));
    QCOMPARE(log.rowCount(), 4);
}

void TestMessageLog::editsRecountAndNotify()
{
    MessageLog log;
    QList<MessageLog::Change> seen;
    QByteArrayList inserted;
    log.setChangeListener([&](const MessageLog::Change &change) {
        seen << change;
        inserted << change.inserted.toByteArray();
    });
    log.appendLine("one");
    log.appendLine("two");
    // Joining two lines by deleting the CR LF between them.
    log.replace(3, 2, "");
    QCOMPARE(log.text(), QByteArray("onetwo\r\n"));
    QCOMPARE(log.rowCount(), 1);
    // Splitting one by typing Enter.
    log.replace(3, 0, "\r\n");
    QCOMPARE(log.text(), QByteArray("one\r\ntwo\r\n"));
    QCOMPARE(log.rowCount(), 2);

    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen[1].position, 5);
    QCOMPARE(inserted[1], QByteArray("two\r\n"));
    QCOMPARE(seen[2].position, 3);
    QCOMPARE(seen[2].removed, 2);
    QCOMPARE(inserted[3], QByteArray("\r\n"));
}

void TestMessageLog::clearEmptiesAndNotifies()
{
    MessageLog log;
    qsizetype removed = -1;
    log.appendLine("abc");
    log.setChangeListener([&](const MessageLog::Change &change) { removed = change.removed; });
    log.clear();
    QCOMPARE(log.text(), QByteArray());
    QCOMPARE(log.rowCount(), 0);
    QCOMPARE(removed, 5);
    log.appendLine("d");
    QCOMPARE(log.text(), QByteArray("d\r\n"));
    QCOMPARE(log.rowCount(), 1);
}

QTEST_GUILESS_MAIN(TestMessageLog)
#include "tst_messagelog.moc"
