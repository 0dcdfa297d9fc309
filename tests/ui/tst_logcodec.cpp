// The view's text and the log's bytes: every byte string survives the trip
// through the view, and the editor keeps what the decoder gives it.

#include "LogCodec.h"
#include "ShownText.h"

#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>

namespace {

// Builds text from single UTF-16 units, so that a test can hold unpaired surrogates, which are not
// valid characters of a string literal.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t unit : list)
        text += QChar(unit);
    return text;
}

// What the editor holds after the decoded text is inserted, read back block by
// block, as the view reads it.
QString throughEditor(const QString &text)
{
    QPlainTextEdit editor;
    QTextCursor cursor(editor.document());
    insertShown(cursor, text, Qt::gray);
    QString held;
    // A "\n" goes before every block but the first, which restores the breaks exactly: "a\nb\n"
    // makes the blocks "a", "b" and an empty one, and joins to the same text again.
    for (QTextBlock block = editor.document()->firstBlock(); block.isValid(); block = block.next())
        held += (block == editor.document()->firstBlock() ? QString() : QStringLiteral("\n")) + heldText(block);
    return held;
}

} // namespace

// The tests go from the codec alone, through a real editor with fixed and random bytes, to text
// that did not come from bytes at all, and last to the mapping from byte offsets to text
// positions.
class TestLogCodec : public QObject {
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void everyByteStringSurvivesTheEditor_data();
    void everyByteStringSurvivesTheEditor();
    void randomBytesSurviveTheEditor();
    void encodesWhatTheOperatorTypes_data();
    void encodesWhatTheOperatorTypes();
    void findsTheCharacterAtAByte();
};

// The rule behind the rows: a byte that is not shown as text becomes the single unit 0xDC00 plus
// its value, so 0xFF gives 0xDCFF. These are low surrogates, which valid UTF-8 never yields
// unpaired, so encoding can tell them from text.
void TestLogCodec::decodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("CR LF is a line break") << QByteArray("a\r\nb\r\n") << QStringLiteral("a\nb\n");
    QTest::newRow("lone CR") << QByteArray("a\rb") << units({u'a', 0xDC0D, u'b'});
    QTest::newRow("lone LF") << QByteArray("a\nb") << units({u'a', 0xDC0A, u'b'});
    // Only the second CR belongs to the line break; the first has no LF directly after it and is
    // kept as a byte.
    QTest::newRow("CR CR LF") << QByteArray("\r\r\n") << units({0xDC0D, u'\n'});
    QTest::newRow("LF CR") << QByteArray("\n\r") << units({0xDC0A, 0xDC0D});
    QTest::newRow("tab kept") << QByteArray("a\tb") << units({u'a', u'\t', u'b'});
    // The length is given because without it the QByteArray would end at the NUL.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << units({u'a', 0xDC00, u'b'});
    QTest::newRow("C0 controls and DEL") << QByteArray("\x01\x1B\x1F\x7F") << units({0xDC01, 0xDC1B, 0xDC1F, 0xDC7F});
    // U+0080 and U+009F are valid UTF-8 but control characters, so each of their bytes is kept
    // singly. U+00A0, the first code point past that range, is text.
    QTest::newRow("C1 controls") << QByteArray("\xC2\x80\xC2\x9F\xC2\xA0") << units({0xDCC2, 0xDC80, 0xDCC2, 0xDC9F, 0xA0});
    QTest::newRow("two-byte") << QByteArray("\xC3\xA9") << QStringLiteral(u"é");
    QTest::newRow("four-byte") << QByteArray("\xF0\x9F\x98\x80") << QStringLiteral(u"😀");
    QTest::newRow("invalid byte") << QByteArray("\xFF") << units({0xDCFF});
    QTest::newRow("overlong") << QByteArray("\xC0\x80") << units({0xDCC0, 0xDC80});
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << units({0xDCED, 0xDCA0, 0xDC80});
    QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << units({0xDCF4, 0xDC90, 0xDC80, 0xDC80});
    // The sequence lacks its third byte. Its two bytes are kept one by one, and the x that follows
    // is not swallowed.
    QTest::newRow("cut sequence") << QByteArray("\xE2\x82x") << units({0xDCE2, 0xDC82, u'x'});
    // Valid UTF-8, but the editor would take the character for a break of its own, and the bytes
    // could then not be told from CR LF.
    QTest::newRow("line separator") << QByteArray("\xE2\x80\xA8") << units({0xDCE2, 0xDC80, 0xDCA8});
    QTest::newRow("paragraph separator") << QByteArray("\xE2\x80\xA9") << units({0xDCE2, 0xDC80, 0xDCA9});
    QTest::newRow("frame marker") << QByteArray("\xEF\xB7\x90") << units({0xDCEF, 0xDCB7, 0xDC90});
    // Qt's own UTF-8 conversion drops a leading byte-order mark by default, which would lose three
    // bytes of the log.
    QTest::newRow("byte-order mark kept") << QByteArray("\xEF\xBB\xBFx") << units({0xFEFF, u'x'});
}

void TestLogCodec::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decodeLog(bytes), text);
    QCOMPARE(encodeView(text), bytes);
    // encodedSize() has to agree with the length of what encodeView() really produces.
    QCOMPARE(encodedSize(text), bytes.size());
}

void TestLogCodec::everyByteStringSurvivesTheEditor_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray everyByte;
    // The counter is an int because a char could not reach 256, and the loop would not end.
    for (int byte = 0; byte < 256; ++byte)
        everyByte += static_cast<char>(byte);
    QTest::newRow("every byte") << everyByte;
    QTest::newRow("breaks of every kind") << QByteArray("\r\n\r\r\n\n\n\r\xE2\x80\xA8\xE2\x80\xA9\xEF\xB7\x91");
    QTest::newRow("legacy 8-bit text") << QByteArray("za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9");
    QTest::newRow("frame markers") << QByteArray("\xEF\xB7\x90\xEF\xB7\x91\xEF\xBF\xBC");
}

void TestLogCodec::everyByteStringSurvivesTheEditor()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(encodeView(throughEditor(decodeLog(bytes))), bytes);
}

void TestLogCodec::randomBytesSurviveTheEditor()
{
    // A fixed seed gives the same strings on each run, so a failure can be repeated.
    QRandomGenerator random(1234);
    for (int round = 0; round < 200; ++round) {
        // 1 to 63 bytes, as the upper bound is excluded. The loop below fills every one of them.
        QByteArray bytes(random.bounded(1, 64), Qt::Uninitialized);
        // Mostly bytes near the interesting ranges: ASCII controls, line
        // breaks, UTF-8 leads and continuations.
        for (char &byte : bytes) {
            static constexpr char kPool[] = "\r\n\t\0a \x80\xBF\xC2\xC3\xE2\xED\xEF\xF0\xF4\xFF\xA8\xA9";
            // Half of the bytes come from the pool, half from the whole range. The - 1 leaves out
            // the literal's closing NUL; the NUL inside the pool stays.
            byte = random.bounded(2) ? kPool[random.bounded(int(sizeof kPool - 1))] : char(random.bounded(256));
        }
        QCOMPARE(encodeView(throughEditor(decodeLog(bytes))), bytes);
    }
}

void TestLogCodec::encodesWhatTheOperatorTypes_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text as UTF-8") << QStringLiteral(u"héllo €") << QByteArray("h\xC3\xA9llo \xE2\x82\xAC");
    // The editor's own separators U+2029 and U+2028 become CR LF. The same characters received as
    // bytes are decoded to three single units instead, and so return unchanged.
    QTest::newRow("Enter") << units({u'a', 0x2029, u'b'}) << QByteArray("a\r\nb");
    QTest::newRow("Shift+Enter") << units({u'a', 0x2028, u'b'}) << QByteArray("a\r\nb");
    // A high surrogate stands for no byte, so it is written as U+FFFD. This cannot be reversed,
    // which is why the test below checks encoding alone.
    QTest::newRow("unpaired high surrogate") << units({0xD83D, u'x'}) << QByteArray("\xEF\xBF\xBDx");
    QTest::newRow("surrogate pair") << units({0xD83D, 0xDE00}) << QByteArray("\xF0\x9F\x98\x80");
}

void TestLogCodec::encodesWhatTheOperatorTypes()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);
    QCOMPARE(encodeView(typed), bytes);
    QCOMPARE(encodedSize(typed), bytes.size());
}

void TestLogCodec::findsTheCharacterAtAByte()
{
    const QString text = QStringLiteral(u"aé😀\nb");
    // a: 1 byte, é: 2, 😀: 4, the line break: 2 (CR LF), b: 1
    const QList<qsizetype> positions = {0, 1, 2, 2, 4, 4, 4, 4, 5, 5, 6};
    // An offset inside a character gives the position after it: byte 2, in the middle of é, gives
    // 2. The emoji takes two UTF-16 units, so bytes 4 to 6 give 4 and position 3, between its
    // halves, does not occur. Byte 8, between CR and LF, gives 5.
    for (qsizetype byte = 0; byte < positions.size(); ++byte)
        QCOMPARE(positionOfByte(text, byte), positions[byte]);
}

QTEST_MAIN(TestLogCodec)
#include "tst_logcodec.moc"
