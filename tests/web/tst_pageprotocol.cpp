// The page's subprotocol in-process: what a page is sent first (its words,
// its replay, what live chunks it then skips) from a history's snapshot and
// what was held for it, as a table; where a page says it was; the history's
// bounds.

#include "PageHistory.h"
#include "PageProtocol.h"

#include <QTest>

namespace {

// "3,4,5" as entries whose chunk is "c<position>".
std::vector<PageHistory::Entry> entries(const QString &positions)
{
    std::vector<PageHistory::Entry> out;
    // SkipEmptyParts turns "" into no entries. Without it the empty string would give one entry at
    // position 0.
    for (const QString &position : positions.split(u',', Qt::SkipEmptyParts))
        out.push_back({position.toULongLong(), "c" + position.toLatin1()});
    return out;
}

// The way back from entries(), which also checks that each chunk still belongs to its position. On
// a mismatch a sentence takes the list's place, such as "chunk 4 is c5", so the caller's QCOMPARE
// fails and shows why.
QString positionsOf(const std::vector<PageHistory::Entry> &chunks)
{
    QStringList out;
    for (const PageHistory::Entry &entry : chunks) {
        if (entry.chunk != "c" + QByteArray::number(entry.position))
            return QStringLiteral("chunk %1 is %2").arg(entry.position).arg(QString::fromLatin1(entry.chunk));
        out << QString::number(entry.position);
    }
    return out.join(u',');
}

} // namespace

class TestPageProtocol : public QObject {
    Q_OBJECT
private slots:
    void opening_data();
    void opening();
    void resumeRequest_data();
    void resumeRequest();
    void replayIsBounded();
    void offered();
    void historyBounds();
};

// Words are joined by "|". The number after the epoch is the position the chunks follow on from,
// and "missed" carries a count only where the positions lost can be counted.
void TestPageProtocol::opening_data()
{
    QTest::addColumn<QString>("resume");    // "EPOCH AFTER", or empty for a page that says nothing
    QTest::addColumn<bool>("contiguous");   // a lone hub's positions
    QTest::addColumn<int>("floor");
    QTest::addColumn<int>("head");
    QTest::addColumn<QString>("history");   // what the history holds
    QTest::addColumn<QString>("held");      // what was delivered before the opening
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("chunks");

    // joinedAfter is 3 throughout: the head when the page joined.
    QTest::newRow("a new page: what came since it joined") << "" << true << 0 << 5 << "1,2,3,4,5" << "4"
                                                           << "epoch E 3" << "4,5";
    QTest::newRow("behind, all held") << "E 2" << true << 0 << 5 << "1,2,3,4,5" << "" << "epoch E 2" << "3,4,5";
    QTest::newRow("at the head") << "E 5" << true << 0 << 5 << "1,2,3,4,5" << "" << "epoch E 5" << "";
    // The floor is the last position no longer held. A page that has 2 needs 3 next, and 3 is
    // still there, so nothing is missed.
    QTest::newRow("just past the history's end") << "E 2" << true << 2 << 5 << "3,4,5" << "" << "epoch E 2"
                                                 << "3,4,5";
    // Positions 1 and 2 are gone, both after the page's 0 and up to the floor: "missed 2".
    QTest::newRow("older than the history") << "E 0" << true << 2 << 5 << "3,4,5" << ""
                                            << "epoch E 0|missed 2" << "3,4,5";
    // The history alone would leave 3 and 4 out, but both were held for the page, so the gap is
    // closed and no "missed" is said.
    QTest::newRow("held fills in below the floor") << "E 2" << true << 4 << 5 << "5" << "3,4" << "epoch E 2"
                                                   << "3,4,5";
    QTest::newRow("held and recorded, each once") << "E 1" << true << 0 << 5 << "1,2,3,4,5" << "4,5"
                                                  << "epoch E 1" << "2,3,4,5";
    // 9 is past the head, so the page's position cannot be believed: it is set back to the head,
    // 5, with no count and no replay.
    QTest::newRow("from the future") << "E 9" << true << 0 << 5 << "1,2,3,4,5" << "" << "epoch E 5|missed" << "";
    // A position from another epoch means nothing in this one, so the page starts from 0 and gets
    // all the history has.
    QTest::newRow("from another epoch") << "X 3" << true << 0 << 2 << "1,2" << "" << "epoch E 0|missed" << "1,2";
    // A stream's positions leave gaps (12, then 15), so the difference between 5 and the floor is
    // no number of chunks, and "missed" stands alone.
    QTest::newRow("a stream's, behind its floor") << "E 5" << false << 10 << 15 << "12,15" << ""
                                                  << "epoch E 5|missed" << "12,15";
    QTest::newRow("a stream's, at its floor") << "E 10" << false << 10 << 15 << "12,15" << "" << "epoch E 10"
                                              << "12,15";
    QTest::newRow("nothing kept, all held") << "E 3" << true << 5 << 5 << "" << "4,5" << "epoch E 3" << "4,5";
    // Positions 4 and 5 are in neither place: head 5 less 3 gives "missed 2".
    QTest::newRow("nothing kept, nothing held") << "E 3" << true << 5 << 5 << "" << "" << "epoch E 3|missed 2" << "";
}

void TestPageProtocol::opening()
{
    QFETCH(QString, resume);
    QFETCH(bool, contiguous);
    QFETCH(int, floor);
    QFETCH(int, head);
    QFETCH(QString, history);
    QFETCH(QString, held);
    QFETCH(QString, words);
    QFETCH(QString, chunks);

    std::optional<PageProtocol::Resume> asked;
    if (!resume.isEmpty())
        asked = PageProtocol::Resume{resume.section(u' ', 0, 0).toLatin1(), resume.section(u' ', 1).toULongLong()};
    const std::uint64_t joinedAfter = 3;
    PageHistory::Snapshot snapshot{"E", std::uint64_t(head), std::uint64_t(floor), contiguous, {}};
    // The same start must choose the snapshot's entries and shape the opening. For a page that
    // says nothing it is joinedAfter, for one from another epoch 0.
    const std::uint64_t from = PageProtocol::startOf(asked, joinedAfter, snapshot.epoch);
    for (PageHistory::Entry &entry : entries(history)) {
        if (entry.position > from) // as PageHistory::after() takes them
            snapshot.entries.push_back(std::move(entry));
    }
    const PageProtocol::Opening opening = PageProtocol::openingFor(asked, joinedAfter, snapshot, entries(held));
    QStringList said;
    for (const QByteArray &word : opening.words)
        said << QString::fromLatin1(word);
    QCOMPARE(said.join(u'|'), words);
    QCOMPARE(positionsOf(opening.chunks), chunks);
    // Covered is the head in every row, even where nothing is replayed or the page claimed a later
    // position.
    QCOMPARE(opening.covered, std::uint64_t(head));
}

void TestPageProtocol::resumeRequest_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QByteArray>("epoch");
    QTest::addColumn<qulonglong>("after");
    QTest::newRow("both") << QByteArray("epoch=a1-b_2&after=42") << true << QByteArray("a1-b_2") << 42ull;
    QTest::newRow("either order, others ignored") << QByteArray("x=1&after=0&epoch=E") << true << QByteArray("E")
                                                  << 0ull;
    QTest::newRow("no position") << QByteArray("epoch=E") << false << QByteArray() << 0ull;
    QTest::newRow("no epoch") << QByteArray("after=7") << false << QByteArray() << 0ull;
    QTest::newRow("a position that is no number") << QByteArray("epoch=E&after=7x") << false << QByteArray() << 0ull;
    QTest::newRow("a signed position") << QByteArray("epoch=E&after=-1") << false << QByteArray() << 0ull;
    QTest::newRow("an epoch with other bytes") << QByteArray("epoch=E%20F&after=1") << false << QByteArray() << 0ull;
    // Twenty nines exceed 18446744073709551615, the largest 64-bit value. The position must be
    // refused, not wrapped or cut to fit.
    QTest::newRow("a position past 64 bits") << QByteArray("epoch=E&after=99999999999999999999") << false
                                             << QByteArray() << 0ull;
    QTest::newRow("nothing") << QByteArray() << false << QByteArray() << 0ull;
}

void TestPageProtocol::resumeRequest()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, taken);
    QFETCH(QByteArray, epoch);
    QFETCH(qulonglong, after);
    const std::optional<PageProtocol::Resume> resume = PageProtocol::resumeOf(query);
    QCOMPARE(resume.has_value(), taken);
    // In the rows not taken, the epoch and position are only fillers and are not compared.
    if (resume) {
        QCOMPARE(resume->epoch, epoch);
        QCOMPARE(qulonglong(resume->after), after);
    }
}

// A page far behind is replayed the newest kMaxReplayBytes of chunks, and
// told how many it missed (a lone hub) or that it missed some (a stream).
void TestPageProtocol::replayIsBounded()
{
    // Three halves are more than the bound and two are not, so exactly the oldest chunk has to go.
    const QByteArray half(qsizetype(PageProtocol::kMaxReplayBytes / 2), 'x');
    for (const bool contiguous : {true, false}) {
        PageHistory::Snapshot snapshot{"E", 3, 0, contiguous, {{1, half}, {2, half}, {3, half}}};
        // The page is at 0 and so is the floor, so the history lacks nothing: what is missed is
        // due to the replay's bound alone.
        const PageProtocol::Opening opening = PageProtocol::openingFor(PageProtocol::Resume{"E", 0}, 3, snapshot, {});
        QCOMPARE(opening.chunks.size(), std::size_t(2));
        QCOMPARE(opening.chunks.front().position, std::uint64_t(2));
        QCOMPARE(opening.words.back(), contiguous ? QByteArray("missed 1") : QByteArray("missed"));
    }
}

// The offer is a comma-separated list whose tokens must match whole, with spaces around them
// ignored. "trelvana.v10" begins with the right name and is still refused.
void TestPageProtocol::offered()
{
    QVERIFY(PageProtocol::offered("trelvana.v1"));
    QVERIFY(PageProtocol::offered("chat, trelvana.v1"));
    QVERIFY(PageProtocol::offered("chat,trelvana.v1 ,other"));
    QVERIFY(!PageProtocol::offered("trelvana.v10"));
    QVERIFY(!PageProtocol::offered("chat"));
    QVERIFY(!PageProtocol::offered(""));
}

// Whichever bound is reached first: the oldest go, and the floor says
// where what is held begins.
void TestPageProtocol::historyBounds()
{
    // A mebibyte is far more than five small chunks take, so the count of 3 decides.
    PageHistory byCount({1 << 20, 3});
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(byCount.record(QByteArray(10, 'x')), std::uint64_t(i));
    PageHistory::Snapshot held = byCount.after(0);
    QCOMPARE(held.head, std::uint64_t(5));
    // 1 and 2 were dropped, so the floor is 2 and the first entry held is 3.
    QCOMPARE(held.floor, std::uint64_t(2));
    QCOMPARE(held.entries.size(), std::size_t(3));
    QCOMPARE(held.entries.front().position, std::uint64_t(3));
    // Each entry is charged kEntryCost on top of its bytes, so many tiny chunks cannot slip under
    // the bound on memory.
    QCOMPARE(byCount.heldMemory(), 3 * (10 + PageHistory::kEntryCost));

    // Room for exactly two chunks of 100 bytes with their cost, while the count of 100 is never
    // reached. Of four recorded, 3 and 4 stay.
    PageHistory byBytes({2 * (100 + PageHistory::kEntryCost), 100});
    for (int i = 1; i <= 4; ++i)
        byBytes.record(QByteArray(100, 'x'));
    QCOMPARE(byBytes.after(0).floor, std::uint64_t(2));
    QCOMPARE(byBytes.after(3).entries.size(), std::size_t(1));

    // A stream's positions, from its floor on.
    byBytes.followStream("S", 40);
    QCOMPARE(byBytes.epoch(), QByteArray("S"));
    QCOMPARE(byBytes.after(0).entries.size(), std::size_t(0));
    // The position is given, not counted on from 40: the head jumps to 44 while the floor stays.
    byBytes.record("a", 44);
    held = byBytes.after(0);
    QCOMPARE(held.floor, std::uint64_t(40));
    QCOMPARE(held.head, std::uint64_t(44));
    QVERIFY(!held.contiguous);
}

QTEST_APPLESS_MAIN(TestPageProtocol)
#include "tst_pageprotocol.moc"
