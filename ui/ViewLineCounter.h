#pragma once

#include "LineCounter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <QTextOption>

#include <array>

// Rows a line of the log takes in the log view: laid out as the editor lays
// out a block (the view's font and text options, wrapped at the view's text
// width), without the view having to hold the line yet.
//
// The relay asks this of every chunk, and laying out a short line costs
// microseconds. A line of simple characters (the Latin, Greek and Cyrillic
// blocks, no combining marks) whose advances add up to clearly less than the
// width is one row without a layout; only other lines are laid out.
class ViewLineCounter final : public LineCounter {
public:
    // enough: a count from which on the exact number does not matter (the
    // log is cleared); a line that long is not laid out to its end.
    ViewLineCounter(const QFont &font, const QTextOption &option, qreal width, qsizetype enough);

    qsizetype rowsOf(QByteArrayView line) const override;

private:
    static constexpr char32_t kSimpleEnd = 0x530; // past Cyrillic Supplement

    struct Glyph {
        qreal advance = -1; // not measured yet
        qreal overhang = 0; // how far it reaches past its advance
    };

    bool fitsOneRow(QByteArrayView line) const;
    const Glyph &glyph(char32_t codePoint) const;
    qsizetype layoutRows(const QString &text) const;

    QFont font_;
    QFontMetricsF metrics_;
    QTextOption option_;
    qreal width_;
    qsizetype enough_;
    qreal averageAdvance_;
    mutable std::array<Glyph, kSimpleEnd> glyphs_;
};
