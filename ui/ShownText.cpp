/*
 * Turns the view's text into what the editor draws, and back. A byte is one unit from
 * kPlaceholderBase to kPlaceholderBase + 0xFF on the view's side, and a U+FFFD glyph with the byte
 * as a format property in the document. insertShown() sets that property and heldText() reads it
 * again. Each conversion swaps one unit for one unit, so an offset means the same place in both
 * forms.
 */
#include "ShownText.h"

#include "LogCodec.h"

#include <QColor>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

constexpr int kByteProperty = QTextFormat::UserProperty + 1;

bool isPlaceholder(QChar c)
{
    return c.unicode() >= kPlaceholderBase && c.unicode() <= kPlaceholderBase + 0xFF;
}

// Writes the placeholders of the block's glyphs into text, which holds the
// block's characters from `offset` on.
void placeholdersOf(const QTextBlock &block, QString &text, int offset)
{
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QVariant byte = fragment.charFormat().property(kByteProperty);
        if (!byte.isValid())
            continue;
        // Fragment positions count from the document's start: with a block at 10 as the offset, a
        // glyph at 12 is text[2].
        const int end = fragment.position() + fragment.length() - offset;
        for (int i = fragment.position() - offset; i < end; ++i)
            if (text[i] == kPlaceholderGlyph)
                text[i] = QChar(static_cast<char16_t>(kPlaceholderBase + byte.toInt()));
    }
}

} // namespace

QString shownText(QStringView text)
{
    QString shown = text.toString();
    for (QChar &c : shown)
        if (isPlaceholder(c))
            c = kPlaceholderGlyph;
    return shown;
}

void insertShown(QTextCursor &cursor, QStringView text, const QColor &muted)
{
    // The removal and the insertions below undo as one step.
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    const QTextCharFormat plain;
    qsizetype run = 0; // where the characters not yet inserted begin
    for (qsizetype i = 0; i < text.size();) {
        if (!isPlaceholder(text[i])) {
            ++i;
            continue;
        }
        if (i > run)
            cursor.insertText(text.sliced(run, i - run).toString(), plain);
        const char16_t unit = text[i].unicode();
        qsizetype end = i;
        // Equal units go in together, since one format holds one byte: two units for byte 0x80 and
        // then one for 0x81 make two insertions.
        while (end < text.size() && text[end] == unit)
            ++end;
        QTextCharFormat placeholder;
        placeholder.setForeground(muted);
        placeholder.setProperty(kByteProperty, unit - kPlaceholderBase);
        cursor.insertText(QString(end - i, kPlaceholderGlyph), placeholder);
        i = run = end;
    }
    if (text.size() > run)
        cursor.insertText(text.sliced(run).toString(), plain);
    cursor.endEditBlock();
}

QString heldText(const QTextDocument &document)
{
    // The raw text has one unit for each document position, block separators included, so fragment
    // positions index it with offset 0.
    QString text = document.toRawText();
    for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next())
        placeholdersOf(block, text, 0);
    return text;
}

QString heldText(const QTextBlock &block)
{
    QString text = block.text();
    placeholdersOf(block, text, block.position());
    return text;
}

bool carriesByte(const QTextCharFormat &format)
{
    return format.hasProperty(kByteProperty);
}

bool formatsAsShown(const QTextBlock &block)
{
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        // A fragment of three characters with two glyphs among them makes the block fail; an empty
        // block has no fragments and passes.
        if (carriesByte(fragment.charFormat())
            && fragment.text().count(kPlaceholderGlyph) != fragment.length())
            return false;
    }
    return true;
}
