// Memo1 as the view of the hub's log: batched catch-up, operator edits that
// reach the log byte for byte, and a line count that follows the view's
// wrapping.

#include "LogView.h"
#include "LoopbackClient.h"
#include "LoopbackSettings.h"
#include "Relay.h"
#include "Unit1.h"
#include "ViewLineCounter.h"
#include "ViewProbe.h"

#include <QClipboard>
#include <QFontInfo>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include <functional>

using Steps = std::function<void(QWidget *memo, MessageLog &log)>;
Q_DECLARE_METATYPE(Steps)

namespace {

// Typed as a keyboard with that character's key would type it.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        const auto key = Qt::Key(c.toUpper().unicode());
        QTest::sendKeyEvent(QTest::Press, widget, key, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, key, QString(c), Qt::NoModifier);
    }
}

// The rows the log counts for a line of `bytes` that the view shows in
// `shown` rows: the view's count, one row per kMaxRowBytes at least; past
// kMeasuredLineBytes, one row per started 64 bytes whatever the view shows.
qsizetype ruleRows(qsizetype bytes, qsizetype shown)
{
    const auto perRow = [bytes](qsizetype rowBytes) { return (bytes + rowBytes - 1) / rowBytes; };
    if (bytes > MessageLog::kMeasuredLineBytes)
        return perRow(FixedWidthLineCounter::kDefaultWidth);
    return std::max(shown, perRow(MessageLog::kMaxRowBytes));
}

void resizeClient(TForm1 &form, int width, int height)
{
    form.resize(width, height);
    QTRY_VERIFY(form.Memo1->viewport()->width() == form.Memo1->contentsRect().width()
                && form.width() == width);
}

} // namespace

class TestLogView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void catchesUpInOneInsertion();
    void appendPutsTheCaretAfterIt();
    void clearEmptiesTheViewAtOnce();
    void operatorEditsReachTheLog_data();
    void operatorEditsReachTheLog();
    void editWhileBehindLandsAfterTheNewLines();
    void viewKeepsUpWithAFlood();
    void countsRowsAsTheViewWraps_data();
    void countsRowsAsTheViewWraps();
    void wrapsAsTheLayoutDoes_data();
    void wrapsAsTheLayoutDoes();
    void countsLongLinesUpToTheLimit_data();
    void countsLongLinesUpToTheLimit();
    void clearsWhenTheViewPassesTheLimit_data() { countsLongLinesUpToTheLimit_data(); }
    void clearsWhenTheViewPassesTheLimit();
    void stackedMarksCountByTheirBytes_data();
    void stackedMarksCountByTheirBytes();
    void resizingWrapsAgain();
    void countsBeforeTheWindowIsShown();
    void farTooLongChunkIsRecognised_data();
    void farTooLongChunkIsRecognised();
    void bytesThatAreNotTextAreShown_data();
    void bytesThatAreNotTextAreShown();
    void keysOfTheWindowLeaveTheLog_data();
    void keysOfTheWindowLeaveTheLog();

private:
    std::unique_ptr<TForm1> form_;
};

void TestLogView::init()
{
    form_ = std::make_unique<TForm1>(loopbackSettings());
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void TestLogView::cleanup()
{
    form_.reset();
}

void TestLogView::catchesUpInOneInsertion()
{
    QSignalSpy insertions(form_->Memo1->document(), &QTextDocument::contentsChange);
    for (int i = 0; i < 50; ++i)
        form_->log().appendLine(QByteArray::number(i) + "\xFF\r");
    QVERIFY(!form_->logView().upToDate());
    QCOMPARE(insertions.count(), 0);
    QTRY_VERIFY(form_->logView().upToDate());
    QCOMPARE(insertions.count(), 1);
    QCOMPARE(viewBytes(*form_->Memo1), form_->log().text());
}

void TestLogView::appendPutsTheCaretAfterIt()
{
    form_->log().appendLine("first line");
    form_->logView().catchUp();
    QTextCursor selection = form_->Memo1->textCursor();
    selection.setPosition(1);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    form_->Memo1->setTextCursor(selection);

    form_->log().appendLine("second");
    form_->logView().catchUp();
    const QTextCursor caret = form_->Memo1->textCursor();
    QVERIFY(!caret.hasSelection());
    QVERIFY(caret.atEnd());
    QCOMPARE(form_->log().text(), QByteArray("first line\r\nsecond\r\n"));
}

void TestLogView::clearEmptiesTheViewAtOnce()
{
    form_->log().appendLine("shown");
    form_->logView().catchUp();
    form_->log().appendLine("not yet shown");
    form_->log().clear();
    QVERIFY(form_->Memo1->document()->isEmpty());
    form_->log().appendLine("after");
    form_->logView().catchUp();
    QCOMPARE(viewBytes(*form_->Memo1), QByteArray("after\r\n"));
}

void TestLogView::operatorEditsReachTheLog_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QByteArray>("log");

    QTest::newRow("typed line between binary chunks") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine(QByteArray("\xFF\0a", 3));
        typeText(memo, QStringLiteral(u"héllo"));
        QTest::keyClick(memo, Qt::Key_Return);
        log.appendLine("\r");
    }) << QByteArray("\xFF\0a\r\nh\xC3\xA9llo\r\n\r\r\n", 16);
    QTest::newRow("typed without Enter, then a chunk") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("a");
        QTest::keyClicks(memo, QStringLiteral("xy"));
        log.appendLine("b");
    }) << QByteArray("a\r\nxy\r\nb");
    QTest::newRow("line break taken back, then a chunk") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("a");
        QTest::keyClick(memo, Qt::Key_Backspace);
        log.appendLine("b");
    }) << QByteArray("a\r\nb");
    QTest::newRow("Shift+Enter is a line break") << Steps([](QWidget *memo, MessageLog &) {
        QTest::keyClicks(memo, QStringLiteral("ab"));
        QTest::keyClick(memo, Qt::Key_Left);
        QTest::keyClick(memo, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(memo, QStringLiteral("c"));
    }) << QByteArray("a\r\ncb");
    // Once together they are a line break, and the caret stands after it.
    QTest::newRow("lone CR and LF brought together") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("\rx\n");
        QTest::keyClick(memo, Qt::Key_Up);
        QTest::keyClick(memo, Qt::Key_End);
        QTest::keyClick(memo, Qt::Key_Left);
        QTest::keyClick(memo, Qt::Key_Backspace);
        QTest::keyClicks(memo, QStringLiteral("y"));
    }) << QByteArray("\r\ny\r\n");
    QTest::newRow("select all and type") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("a");
        log.appendLine("b");
        QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(memo, QStringLiteral("z"));
    }) << QByteArray("z");
    QTest::newRow("undo of a typed word") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("kept");
        QTest::keyClicks(memo, QStringLiteral("gone"));
        QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    }) << QByteArray("kept\r\n");
    // Typed text is text, even the glyph itself, on whichever side of a
    // placeholder and over a selection that ends after one.
    QTest::newRow("typed next to placeholders") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("\xFF\xFF");
        QTest::keyClick(memo, Qt::Key_Up);
        QTest::keyClick(memo, Qt::Key_Right);
        typeText(memo, QStringLiteral(u"\uFFFDx"));
        QTest::keyClick(memo, Qt::Key_Home);
        typeText(memo, QStringLiteral(u"\uFFFD"));
    }) << QByteArray("\xEF\xBF\xBD\xFF\xEF\xBF\xBDx\xFF\r\n");
    QTest::newRow("typed over a selected placeholder") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine(QByteArray("a\0b", 3));
        QTest::keyClick(memo, Qt::Key_Up);
        QTest::keyClick(memo, Qt::Key_Right);
        QTest::keyClick(memo, Qt::Key_Right, Qt::ShiftModifier);
        typeText(memo, QStringLiteral(u"\uFFFD"));
    }) << QByteArray("a\xEF\xBF\xBD" "b\r\n");
    QTest::newRow("pasted after a placeholder") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("\x01");
        QGuiApplication::clipboard()->setText(QStringLiteral(u"\uFFFD\u0002"));
        QTest::keyClick(memo, Qt::Key_Up);
        QTest::keyClick(memo, Qt::Key_End);
        QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier);
    }) << QByteArray("\x01\xEF\xBF\xBD\x02\r\n");
    QTest::newRow("undo of a deleted placeholder") << Steps([](QWidget *memo, MessageLog &log) {
        log.appendLine("\xFE");
        QTest::keyClick(memo, Qt::Key_Up);
        QTest::keyClick(memo, Qt::Key_End);
        QTest::keyClick(memo, Qt::Key_Backspace);
        QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    }) << QByteArray("\xFE\r\n");
}

// Whatever the operator does, the log holds the bytes the view shows, and
// the view shows what the log's bytes decode to.
void TestLogView::operatorEditsReachTheLog()
{
    QFETCH(Steps, steps);
    QFETCH(QByteArray, log);
    steps(form_->Memo1, form_->log());
    form_->logView().catchUp();
    QCOMPARE(form_->log().text(), log);
    QCOMPARE(viewBytes(*form_->Memo1), log);
    QCOMPARE(heldText(*form_->Memo1->document()), decodedAsStored(log));
    for (QTextBlock block = form_->Memo1->document()->firstBlock(); block.isValid(); block = block.next())
        QVERIFY(formatsAsShown(block));
}

// The view is brought up to date before the key is applied; the appends put
// the caret at the end, so that is where the key lands.
void TestLogView::editWhileBehindLandsAfterTheNewLines()
{
    form_->log().appendLine("shown");
    form_->logView().catchUp();
    form_->log().appendLine("arrived");
    form_->log().appendLine(QByteArray("\xC3", 1));
    QVERIFY(!form_->logView().upToDate());
    QTest::keyClick(form_->Memo1, Qt::Key_X);
    QCOMPARE(form_->log().text(), QByteArray("shown\r\narrived\r\n\xC3\r\nx"));
    QCOMPARE(viewBytes(*form_->Memo1), form_->log().text());
}

// A client that never stops sending: the view is refreshed while the flood
// goes on, not only after it, and a key pressed meanwhile lands after the
// newest line.
void TestLogView::viewKeepsUpWithAFlood()
{
    LoopbackClient flooder(form_->ServerSocket1->Socket().LocalPort());
    QSignalSpy refreshes(form_->Memo1->document(), &QTextDocument::contentsChange);
    const QByteArray chunk("a chunk of a flood, sixty-four bytes long, sent again and again.");
    const QDeadlineTimer deadline(10000);
    while (refreshes.count() < 3 && !deadline.hasExpired()) {
        QVERIFY(flooder.send(chunk));
        flooder.poll();
        flooder.take();
        LoopbackClient::pump();
    }
    QVERIFY(refreshes.count() >= 3);
    // One more chunk that the view has not shown yet (one that empties the
    // log leaves nothing to show, so then another).
    QVERIFY(pumpUntil([&] {
        if (form_->logView().upToDate())
            flooder.send(chunk);
        return !form_->logView().upToDate();
    }));
    QTest::keyClick(form_->Memo1, Qt::Key_X);
    QVERIFY(form_->log().text().endsWith(chunk + "\r\nx"));
    QCOMPARE(viewBytes(*form_->Memo1), form_->log().text());
}

void TestLogView::countsRowsAsTheViewWraps_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<int>("windowWidth");
    const QList<QPair<const char *, QByteArray>> patterns = {
        {"one long word", "x"},
        {"words", "word "},
        {"wide and narrow", "Wil mW. "},
        {"tabs", "a\tbc\t"},
        {"runs of spaces", "ab    "},
        {"Polish", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 "},
        {"Greek and Cyrillic", "\xCE\xB1\xCE\xA9\xD0\x96\xD1\x8F "},
        {"combining marks", "e\xCC\x81o\xCC\x88 "},
        {"invalid bytes", "\xFF\xFEq\x80 "},
        {"control bytes", "a\x01\x1F\r\n"},
        {"control bytes among words", "x\x01-y\x7F(z)\x1B "},
        {"other scripts", "\xE6\xBC\xA2\xD7\x90\xD8\xB9 "},
        {"zero-width spaces", "ab\xE2\x80\x8B"},
        {"punctuation", "re-enter (a/b) 3.14, \"q\"! x?y "},
        {"overhanging letters", "fjf jj "},
    };
    for (const int width : {392, 251})
        for (const auto &[name, pattern] : patterns)
            QTest::addRow("%s at %d", name, width) << pattern << width;
}

// Every length from one byte to a few rows, so each row's edge is met.
void TestLogView::countsRowsAsTheViewWraps()
{
    QFETCH(QByteArray, pattern);
    QFETCH(int, windowWidth);
    resizeClient(*form_, windowWidth, 269);
    QByteArray line;
    while (line.size() < 200)
        line += pattern;
    for (qsizetype length = 1; length <= line.size(); ++length) {
        form_->log().clear();
        form_->log().appendLine(line.first(length));
        form_->logView().catchUp();
        QCOMPARE(form_->log().rowCount(), viewRows(*form_->Memo1));
    }
}

void TestLogView::wrapsAsTheLayoutDoes_data()
{
    QTest::addColumn<QStringList>("pool");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("family"); // none: the view's
    QTest::addColumn<int>("parts");
    const QList<QPair<const char *, QString>> pools = {
        {"Latin", QStringLiteral(u"a b W i f j 7 - . , / ( ) [ ] ! ? \" ' % $ + : ; & # ~ é ł ß × « » ° ² ½ word xxxxxxxxxxxxxxx")},
        {"Cyrillic", QStringLiteral(u"Ж ы ф ђ ѣ - . , ( ) ! ? « » 7 слово")},
        {"mixed scripts", QStringLiteral(u"a W f Ж λ ω - . , ! 7 word слово")},
    };
    const auto parts = [](const QString &pool) { return pool.split(u' ') + QStringList{" ", " ", "    "}; };
    for (const auto &[name, pool] : pools)
        for (const int width : {382, 61, 9})
            QTest::addRow("%s at %d px", name, width) << parts(pool) << width << QString() << 120;
    // A script font, whose swashes reach past their advances further than
    // its narrowest glyph is wide, and lines of thousands of characters in
    // it.
    for (const int width : {382, 61})
        QTest::addRow("Latin in a script font at %d px", width)
            << parts(pools.front().second) << width << QStringLiteral("Z003") << 120;
    QTest::addRow("long Latin lines in a script font") << parts(pools.front().second) << 382 << QStringLiteral("Z003")
                                                       << 1500;
}

// Random lines against Qt's own layout of the same text in the view's font
// and options, the widths down to less than one glyph.
void TestLogView::wrapsAsTheLayoutDoes()
{
    QFETCH(QStringList, pool);
    QFETCH(int, width);
    QFETCH(QString, family);
    QFETCH(int, parts);
    QFont font = form_->Memo1->font();
    if (!family.isEmpty()) {
        font.setFamily(family);
        if (!QFontInfo(font).family().startsWith(family))
            QSKIP("the script font is not installed");
    }
    const QTextOption option = form_->Memo1->document()->defaultTextOption();
    const ViewLineCounter counter(font, option, width, 100000);
    QRandomGenerator random(width + parts);
    for (int round = 0; round < 300 * 120 / parts; ++round) {
        QString text;
        const int count = random.bounded(1, parts);
        for (int part = 0; part < count; ++part)
            text += pool[random.bounded(pool.size())];
        QTextLayout layout(text, font);
        layout.setTextOption(option);
        layout.beginLayout();
        qsizetype rows = 0;
        for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine(), ++rows)
            row.setLineWidth(width);
        layout.endLayout();
        QVERIFY2(counter.rowsOf(text.toUtf8(), 0) == rows, qPrintable(QStringLiteral("[%1]").arg(text)));
    }
}

void TestLogView::countsLongLinesUpToTheLimit_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::newRow("one long word") << QByteArray("x");
    QTest::newRow("words") << QByteArray("some words ");
    QTest::newRow("mostly spaces") << QByteArray("a      ");
    QTest::newRow("Polish words") << QByteArray("g\xC4\x99\xC5\x9Bl\xC4\x85 ");
    QTest::newRow("words and tabs") << QByteArray("a\tfew words ");
}

// A line the view may lay out (kMeasuredLineBytes at most) counts the rows
// the view shows it in, or one row per kMaxRowBytes if that is more; a
// longer one is not laid out and counts one row per started 64 bytes. Past
// kMaxLogLines the exact count does not matter: the counter may stop there.
void TestLogView::countsLongLinesUpToTheLimit()
{
    QFETCH(QByteArray, pattern);
    for (const qsizetype length : {qsizetype(100), qsizetype(1000), qsizetype(4000), MessageLog::kMeasuredLineBytes,
                                   MessageLog::kMeasuredLineBytes + 1, qsizetype(8000), qsizetype(12800),
                                   qsizetype(12801), qsizetype(20000)}) {
        form_->log().clear();
        form_->log().appendLine(pattern.repeated(length / pattern.size() + 1).first(length));
        form_->logView().catchUp();
        const qsizetype view = viewRows(*form_->Memo1);
        const qsizetype expected = ruleRows(length, view);
        const qsizetype counted = form_->log().rowCount();
        const QByteArray where = QByteArray::number(length) + " bytes: the view shows " + QByteArray::number(view)
            + " rows, the log counts " + QByteArray::number(counted) + ", the rule says "
            + QByteArray::number(expected);
        if (expected > kMaxLogLines)
            QVERIFY2(counted > kMaxLogLines, where.constData());
        else
            QVERIFY2(counted == expected, where.constData());
    }
}

// Text a view stacks on a few glyphs, in one row however many bytes it has:
// combining marks on one letter, and a Devanagari consonant with vowel signs
// and viramas. Such a line counts one row per kMaxRowBytes, so 200 rows of
// it hold no more than about 200 * kMaxRowBytes bytes; one past
// kMeasuredLineBytes is counted without being laid out.
void TestLogView::stackedMarksCountByTheirBytes_data()
{
    QTest::addColumn<QByteArray>("mark");
    QTest::newRow("U+0301 on an e") << QByteArray("\xCC\x81");
    QTest::newRow("Devanagari signs on U+0915") << QByteArray("\xE0\xA4\xBF\xE0\xA5\x8D");
}

void TestLogView::stackedMarksCountByTheirBytes()
{
    QFETCH(QByteArray, mark);
    const QByteArray base = mark.startsWith('\xCC') ? QByteArray("e") : QByteArray("\xE0\xA4\x95");
    for (const qsizetype marks : {qsizetype(10), qsizetype(600), qsizetype(2000), qsizetype(100000)}) {
        const QByteArray line = base + mark.repeated(marks);
        MessageLog &log = form_->log();
        log.clear();
        log.appendLine(line);
        const qsizetype expected = ruleRows(line.size(), 1);
        const QByteArray where = QByteArray::number(line.size()) + " bytes: counted " + QByteArray::number(log.rowCount());
        if (expected > kMaxLogLines) {
            QVERIFY2(log.rowCount() > kMaxLogLines, where.constData());
            continue;
        }
        QVERIFY2(log.rowCount() >= expected, where.constData());
        form_->logView().catchUp();
        QVERIFY2(log.rowCount() == ruleRows(line.size(), viewRows(*form_->Memo1)), where.constData());
    }
    // Relayed, such lines fill the log to its row limit and clear it: it
    // never holds more than the limit's rows of kMaxRowBytes.
    MessageLog &log = form_->log();
    log.clear();
    qsizetype largest = 0;
    for (int i = 0; i < 300; ++i) {
        relayChunk(base + mark.repeated(1000 + i), log, form_->ServerSocket1->Socket());
        largest = std::max(largest, log.text().size());
    }
    QVERIFY2(largest <= (kMaxLogLines + 1) * MessageLog::kMaxRowBytes, QByteArray::number(largest).constData());
}

// Lines of many lengths, each added as the relay adds a chunk: after every
// one the log counts what the view shows, up to the limit, and it passes
// the limit exactly when the view does, however many rows came before.
void TestLogView::clearsWhenTheViewPassesTheLimit()
{
    QFETCH(QByteArray, pattern);
    MessageLog &log = form_->log();
    log.clear();
    QRandomGenerator random(quint32(pattern.size()));
    int clears = 0;
    for (int chunk = 0; chunk < 60; ++chunk) {
        const qsizetype length = random.bounded(1, 4000);
        log.appendLine(pattern.repeated(length / pattern.size() + 1).first(length));
        form_->logView().catchUp();
        const qsizetype view = viewRows(*form_->Memo1);
        const QByteArray where = "line " + QByteArray::number(chunk) + ": the view shows " + QByteArray::number(view)
            + " rows, the log counts " + QByteArray::number(log.rowCount());
        if (view <= kMaxLogLines) {
            QVERIFY2(log.rowCount() == view, where.constData());
            continue;
        }
        QVERIFY2(log.rowCount() > kMaxLogLines, where.constData());
        log.clear();
        ++clears;
    }
    QVERIFY(clears >= 5);
}

void TestLogView::resizingWrapsAgain()
{
    const QByteArray line = QByteArray("a few words to wrap ").repeated(12);
    form_->log().appendLine(line);
    form_->log().appendLine("short");
    form_->logView().catchUp();
    const qsizetype wide = form_->log().rowCount();
    QCOMPARE(wide, viewRows(*form_->Memo1));

    resizeClient(*form_, 200, 269);
    const qsizetype narrow = form_->log().rowCount();
    QVERIFY(narrow > wide);
    QCOMPARE(narrow, viewRows(*form_->Memo1));

    QFont larger = form_->Memo1->font();
    larger.setPixelSize(16);
    form_->Memo1->setFont(larger);
    QVERIFY(form_->log().rowCount() > narrow);
    QCOMPARE(form_->log().rowCount(), viewRows(*form_->Memo1));
    QCOMPARE(form_->log().text(), line + "\r\nshort\r\n");
}

void TestLogView::countsBeforeTheWindowIsShown()
{
    form_.reset();
    TForm1 hidden(loopbackSettings());
    hidden.log().appendLine(QByteArray("words that wrap ").repeated(20));
    const qsizetype counted = hidden.log().rowCount();
    hidden.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hidden));
    hidden.logView().catchUp();
    QCOMPARE(viewRows(*hidden.Memo1), counted);
    QCOMPARE(hidden.log().rowCount(), counted);
}

void TestLogView::farTooLongChunkIsRecognised_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::newRow("8 MiB of words") << QByteArray("many words ").repeated(800 * 1024);
    QTest::newRow("one 4 MiB word") << QByteArray(4 << 20, 'w');
    // Zero-width spaces take no room: the line is laid out to its end.
    QTest::newRow("zero-width characters, then text")
        << QByteArray("\xE2\x80\x8B").repeated(100000) + QByteArray("wide words ").repeated(4000);
}

void TestLogView::farTooLongChunkIsRecognised()
{
    QFETCH(QByteArray, chunk);
    relayChunk(chunk, form_->log(), form_->ServerSocket1->Socket());
    QCOMPARE(form_->log().text(), QByteArray());
    form_->logView().catchUp();
    QVERIFY(form_->Memo1->document()->isEmpty());
}

void TestLogView::bytesThatAreNotTextAreShown_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("characters"); // what the view shows for it
    QByteArray controls;
    for (char byte = 1; byte < 0x20; ++byte)
        if (byte != '\t')
            controls += byte;
    QTest::newRow("100 x 0xFF") << QByteArray(100, '\xFF') << 100;
    QTest::newRow("100 x NUL") << QByteArray(100, '\0') << 100;
    QTest::newRow("C0 controls, lone CR and LF among them") << controls << 30;
    QTest::newRow("DEL") << QByteArray("a\x7F") << 2;
    QTest::newRow("C1 controls in UTF-8") << QByteArray("\xC2\x85\xC2\x9B") << 4;
    QTest::newRow("ab NUL cd") << QByteArray("ab\0cd", 5) << 5;
    QTest::newRow("legacy 8-bit text, 30 x 0xE9") << QByteArray(30, '\xE9') << 30;
    QTest::newRow("Latin-1 text in UTF-8") << QByteArray("caf\xC3\xA9 \xC3\xA9t\xC3\xA9") << 8;
    QTest::newRow("valid UTF-8 beside invalid") << QByteArray("\xC5\xBC\xFF\xE2\x82\xAC\xC3") << 4;
}

// Every byte shows: as itself when it is text, else as a placeholder in the
// muted colour, one a byte. Each takes room and paints something in it, the
// rows the log counts are the rows the view shows, and the bytes come back.
void TestLogView::bytesThatAreNotTextAreShown()
{
    QFETCH(QByteArray, line);
    QFETCH(int, characters);
    QPlainTextEdit *memo = form_->Memo1;
    form_->log().appendLine(line);
    form_->logView().catchUp();
    QCOMPARE(viewBytes(*memo), line + "\r\n");
    QCOMPARE(form_->log().rowCount(), viewRows(*memo));

    const QTextBlock block = memo->document()->firstBlock();
    QCOMPARE(block.length() - 1, characters);
    const QString held = decodeLog(line);
    QCOMPARE(heldText(block), held);
    const QColor muted = memo->palette().color(QPalette::PlaceholderText);
    const QImage shot = memo->viewport()->grab().toImage();
    const QColor base = memo->palette().color(QPalette::Base);
    const QTextLayout *layout = block.layout();
    const QPointF origin = memo->document()->documentLayout()->blockBoundingRect(block).topLeft()
        + QPointF(0, -memo->verticalScrollBar()->value());
    for (int i = 0; i < characters; ++i) {
        QTextCursor at(block);
        at.setPosition(block.position() + i + 1);
        const bool placeholder = held[i].unicode() >= kPlaceholderBase && held[i].unicode() <= kPlaceholderBase + 0xFF;
        QCOMPARE(at.charFormat().foreground().color() == muted, placeholder);

        const QTextLine row = layout->lineForTextPosition(i);
        const qreal left = row.cursorToX(i);
        const qreal right = i + 1 < row.textStart() + row.textLength() ? row.cursorToX(i + 1)
                                                                         : row.x() + row.naturalTextWidth();
        QVERIFY2(right - left >= 1, qPrintable(QStringLiteral("character %1 is %2 px wide").arg(i).arg(right - left)));
        const QRect cell = QRectF(origin + QPointF(left, row.y()), QSizeF(right - left, row.height())).toRect();
        int painted = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                painted += shot.valid(x, y) && shot.pixelColor(x, y) != base;
        QVERIFY2(painted > 0 || held[i] == u' ', qPrintable(QStringLiteral("nothing painted for character %1").arg(i)));
    }
}

void TestLogView::keysOfTheWindowLeaveTheLog_data()
{
    QTest::addColumn<QKeyCombination>("key");
    QTest::newRow("Tab") << QKeyCombination(Qt::Key_Tab);
    QTest::newRow("Shift+Tab") << QKeyCombination(Qt::ShiftModifier, Qt::Key_Backtab);
    QTest::newRow("Alt+M") << QKeyCombination(Qt::AltModifier, Qt::Key_M);
    QTest::newRow("Alt+Shift+M") << QKeyCombination(Qt::AltModifier | Qt::ShiftModifier, Qt::Key_M);
    QTest::newRow("Alt+1") << QKeyCombination(Qt::AltModifier, Qt::Key_1);
    QTest::newRow("Alt+Space") << QKeyCombination(Qt::AltModifier, Qt::Key_Space);
}

// The memo takes no Tab (it moves the focus) and no Alt combination (they
// are the window's): the text typed around the key arrives whole.
void TestLogView::keysOfTheWindowLeaveTheLog()
{
    QFETCH(QKeyCombination, key);
    form_->log().appendLine("line");
    form_->logView().catchUp();
    QTest::keyClicks(form_->Memo1, QStringLiteral("ab"));
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    QTest::keyClicks(form_->Memo1, QStringLiteral("c"));
    QCOMPARE(form_->log().text(), QByteArray("line\r\nabc"));
    QCOMPARE(viewBytes(*form_->Memo1), form_->log().text());
}

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
