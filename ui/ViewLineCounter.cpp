#include "ViewLineCounter.h"

#include "LogCodec.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Characters whose advances add up to a row's width when kerning is off:
// no controls, no combining marks, no soft hyphen (a break may draw one),
// no no-break space (the layout takes it for a space only at times).
bool isSimple(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD)
        return false;
    return !(c >= 0x300 && c <= 0x36F) && !(c >= 0x483 && c <= 0x489);
}

// Letters and digits have no break opportunities between them; modifier
// letters may.
bool isPlain(QChar c)
{
    return c == u' ' || c.isDigit() || (c.isLetter() && !(c.unicode() >= 0x2B0 && c.unicode() <= 0x2FF));
}

// The layout measures in 1/64 px.
qreal fixed(qreal value)
{
    return std::round(value * 64) / 64;
}

// Where a line may be cut for a prefix: at the start of a UTF-8 sequence,
// so that the prefix decodes as the start of the whole line does.
qsizetype sequenceStart(QByteArrayView line, qsizetype cut)
{
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

ViewLineCounter::ViewLineCounter(const QFont &font, const QTextOption &option, qreal width, qsizetype enough)
    : font_(font), metrics_(font_), option_(option), width_(width), enough_(enough),
      averageAdvance_(std::max<qreal>(metrics_.averageCharWidth(), 1)),
      minimumOverhang_(fixed(std::max<qreal>(0, -metrics_.minRightBearing())))
{
}

qsizetype ViewLineCounter::rowsOf(QByteArrayView line) const
{
    if (line.isEmpty())
        return 1;
    if (const qsizetype rows = fromAdvances(line); rows > 0)
        return rows;
    // A line far too long for `enough` rows is known by a prefix of it: a
    // prefix never takes more rows than the whole line. The first guess is
    // generous; a line of narrow or zero-width characters doubles it.
    const qreal charsPerRow = std::max<qreal>(width_ / averageAdvance_, 1);
    qsizetype prefix = static_cast<qsizetype>(charsPerRow * static_cast<qreal>(enough_) * 2) + 64;
    for (;;) {
        if (prefix >= line.size())
            return layoutRows(decodeLog(line));
        const qsizetype rows = layoutRows(decodeLog(line.first(sequenceStart(line, prefix))));
        if (rows >= enough_)
            return rows;
        prefix *= 2;
    }
}

// The rows of a line of simple characters from their advances; 0 for any
// other line, and where the advances cannot tell. The letters must be of one
// script: the layout lays out each run of one script as an item of its own,
// and at the seams between items its wrapping has ways of its own. No row holds more ink (glyphs other than spaces) than its
// width, unless one glyph alone is wider, so a line with that much ink takes
// `enough` rows, however long the rest of it.
qsizetype ViewLineCounter::fromAdvances(QByteArrayView line) const
{
    if (font_.kerning() || !(font_.styleStrategy() & QFont::PreferNoShaping))
        return 0;
    const qreal enoughInk = static_cast<qreal>(enough_) * width_;
    qreal ink = 0;
    qreal total = 0;
    qreal widest = 0;
    qreal reachBeyond = 0; // the largest overhang
    qreal spaceRun = 0;
    bool plain = true;
    QChar::Script script = QChar::Script_Common;
    line_.clear();
    line_.reserve(static_cast<std::size_t>(line.size()));
    for (qsizetype i = 0; i < line.size();) {
        char32_t codePoint = static_cast<unsigned char>(line[i]);
        const qsizetype length = codePoint < 0x80 ? 1 : sequenceAt(line.sliced(i), codePoint);
        if (length == 0 || codePoint >= kSimpleEnd)
            return 0;
        const Glyph &measured = glyph(codePoint);
        if (!measured.simple)
            return 0;
        if (measured.script != QChar::Script_Common) {
            if (script != QChar::Script_Common && script != measured.script)
                return 0;
            script = measured.script;
        }
        const WrapChar &c = measured.wrap;
        line_.push_back(c);
        plain = plain && measured.plain;
        total += c.advance;
        widest = std::max<qreal>(widest, c.advance);
        reachBeyond = std::max<qreal>(reachBeyond, c.overhang);
        if (c.space) {
            spaceRun += c.advance;
            if (spaceRun > width_)
                return 0;
        } else {
            spaceRun = 0;
            ink += c.advance;
            if (ink > enoughInk && widest <= width_)
                return enough_;
        }
        i += length;
    }
    // All of it fits, whatever its glyphs reach past their advances: no break
    // needs finding.
    if (total + reachBeyond <= width_)
        return 1;
    if (!plain)
        markBreaks(line);
    return wrapRows(line_, width_, minimumOverhang_, enough_);
}

// Break opportunities as the layout finds them (after a hyphen, before an
// opening bracket, ...), for a line of simple characters: one UTF-16 unit
// each, so positions in the text are positions in line_.
void ViewLineCounter::markBreaks(QByteArrayView line) const
{
    const QString text = decodeLog(line);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < text.size(); at = breaks.toNextBoundary())
        line_[static_cast<std::size_t>(at)].breakBefore = true;
}

void ViewLineCounter::measure(char32_t codePoint, Glyph &glyph) const
{
    const QChar c(static_cast<char16_t>(codePoint));
    glyph.measured = true;
    glyph.simple = isSimple(codePoint);
    glyph.wrap.advance = static_cast<float>(fixed(metrics_.horizontalAdvance(c)));
    glyph.wrap.overhang = static_cast<float>(fixed(std::max<qreal>(0, -metrics_.rightBearing(c))));
    glyph.wrap.space = c == u' ';
    glyph.plain = isPlain(c);
    glyph.script = c.script();
}

qsizetype ViewLineCounter::layoutRows(const QString &text) const
{
    QTextLayout layout(text, font_);
    layout.setTextOption(option_);
    layout.beginLayout();
    qsizetype rows = 0;
    while (rows < enough_) {
        QTextLine row = layout.createLine();
        if (!row.isValid())
            break;
        row.setLineWidth(width_);
        ++rows;
    }
    layout.endLayout();
    return std::max<qsizetype>(rows, 1);
}
