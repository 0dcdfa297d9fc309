#pragma once

#include <QString>
#include <QStringView>

class QColor;
class QTextBlock;
class QTextCharFormat;
class QTextCursor;
class QTextDocument;

// The editor holds the view's text (LogCodec.h) with every placeholder shown
// as U+FFFD in a muted colour: a lone surrogate is a character the editor
// draws as nothing and lays out with no width. The byte a glyph stands for
// rides on its character format, which the editor keeps through edits and
// undo. A character stands for a byte only when it is the glyph and carries
// one: text typed next to a placeholder may take over its format, and stays
// text.

inline constexpr char16_t kPlaceholderGlyph = 0xFFFD;

// The text as the editor lays it out: each placeholder as the glyph.
QString shownText(QStringView text);

// Replaces the cursor's selection with the text: characters in the plain
// format, placeholders as glyphs in the muted colour carrying their bytes.
void insertShown(QTextCursor &cursor, QStringView text, const QColor &muted);

// The view's text the document holds: its raw text (blocks apart by U+2029)
// with a placeholder for each glyph that carries a byte.
QString heldText(const QTextDocument &document);
QString heldText(const QTextBlock &block);

// Whether a character of this format would stand for a byte if it were the
// glyph: typed text must not take it over.
bool carriesByte(const QTextCharFormat &format);

// Whether every character of the block that carries a byte is the glyph, as
// insertShown() leaves them.
bool formatsAsShown(const QTextBlock &block);
