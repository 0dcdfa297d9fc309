#pragma once

#include "LineCounter.h"
#include "RowWrap.h"

#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <QTextOption>

#include <array>
#include <vector>

// Rows a line of the log takes in the log view: wrapped as the editor wraps
// a block (the view's font and text options, at the view's text width, each
// placeholder shown as its glyph), without the view having to hold the line
// yet.
//
// The relay asks this of every chunk, and Qt's layout costs microseconds for
// a short line and, for one long word, time that grows with the square of
// its length. A line of simple characters (the Latin, Greek and Cyrillic
// blocks without combining marks, and placeholders, in a font that neither
// kerns nor shapes and has the placeholder's glyph) is wrapped from a table
// of advances instead, in time that grows with its length; other lines are
// laid out.
class ViewLineCounter final : public LineCounter {
public:
    // rowCap: a count of the log's rows from which on the exact number does
    // not matter (the log is cleared); a line that reaches it together with
    // the rows before it is not measured to its end.
    ViewLineCounter(const QFont &font, const QTextOption &option, qreal width, qsizetype rowCap);

    qsizetype rowsOf(QByteArrayView line, qsizetype rowsBefore) const override;

private:
    static constexpr char32_t kSimpleEnd = 0x530; // past Cyrillic Supplement

    struct Glyph {
        bool measured = false;
        bool simple = false;
        WrapChar wrap;
        QChar::Script script = QChar::Script_Common;
    };

    // What a line's characters add up to while they are read.
    struct Tally;

    // Each counts up to `cap` rows: the line's share of rowCap.
    qsizetype fromAscii(QByteArrayView line, qsizetype cap) const;
    qsizetype fromAdvances(QByteArrayView line, qsizetype cap) const;
    qsizetype finish(const Tally &tally, const auto &line, qsizetype cap) const;
    const Glyph &glyph(char32_t codePoint) const
    {
        Glyph &glyph = glyphs_[codePoint];
        if (!glyph.measured)
            measure(QChar(static_cast<char16_t>(codePoint)), glyph);
        return glyph;
    }
    void measure(QChar c, Glyph &glyph) const;
    qsizetype layoutRows(const QString &text, qsizetype cap) const;

    QFont font_;
    QFontMetricsF metrics_;
    QTextOption option_;
    qreal width_;
    qsizetype rowCap_;
    qreal averageAdvance_;
    Fixed fixedWidth_;
    Fixed minimumOverhang_;
    bool fromTable_;            // the font neither kerns nor shapes
    Glyph placeholder_;
    std::array<WrapChar, 128> asciiWraps_; // each byte below 0x80 as the view shows it
    WrapLine asciiFacts_;                  // ... of the simple ones
    Fixed asciiWidest_ = 0;                // ... their largest advance
    mutable std::array<Glyph, kSimpleEnd> glyphs_;
    mutable std::vector<WrapChar> line_; // the line being measured
    mutable QString text_;               // ... as the layout sees it
    mutable BreakCache breakCache_;
};
