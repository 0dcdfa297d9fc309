#include "ViewLineCounter.h"

#include "LogCodec.h"

#include <QTextLayout>

#include <algorithm>

namespace {

// Room left for the layout's rounding (to 1/64 px) and to spare.
constexpr qreal kMargin = 1;

// Characters whose advances add up to a row's width when kerning is off:
// no controls, no combining marks, no soft hyphen (a break may draw one).
bool isSimple(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD)
        return false;
    return !(c >= 0x300 && c <= 0x36F) && !(c >= 0x483 && c <= 0x489);
}

// The code point of a one- or two-byte UTF-8 sequence at the start of bytes,
// and its length; 0 for anything longer or invalid.
qsizetype shortSequenceAt(QByteArrayView bytes, char32_t &codePoint)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if (lead < 0xC2 || lead > 0xDF || bytes.size() < 2)
        return 0;
    const auto next = static_cast<unsigned char>(bytes[1]);
    if ((next & 0xC0) != 0x80)
        return 0;
    codePoint = (char32_t(lead & 0x1F) << 6) | (next & 0x3F);
    return 2;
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
      averageAdvance_(std::max<qreal>(metrics_.averageCharWidth(), 1))
{
}

qsizetype ViewLineCounter::rowsOf(QByteArrayView line) const
{
    if (line.isEmpty() || fitsOneRow(line))
        return 1;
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

// Without kerning a row is as wide as its glyphs' advances, except that the
// layout keeps room for the last glyph's overhang.
bool ViewLineCounter::fitsOneRow(QByteArrayView line) const
{
    if (font_.kerning())
        return false;
    qreal width = kMargin;
    qreal overhang = 0;
    for (qsizetype i = 0; i < line.size();) {
        char32_t codePoint = 0;
        const qsizetype length = shortSequenceAt(line.sliced(i), codePoint);
        if (length == 0 || codePoint >= kSimpleEnd || !isSimple(codePoint))
            return false;
        const Glyph &measured = glyph(codePoint);
        width += measured.advance;
        overhang = std::max(overhang, measured.overhang);
        if (width + overhang > width_)
            return false;
        i += length;
    }
    return true;
}

const ViewLineCounter::Glyph &ViewLineCounter::glyph(char32_t codePoint) const
{
    Glyph &glyph = glyphs_[codePoint];
    if (glyph.advance < 0) {
        const QChar c(static_cast<char16_t>(codePoint));
        glyph.advance = metrics_.horizontalAdvance(c);
        glyph.overhang = std::max<qreal>(0, -metrics_.rightBearing(c));
    }
    return glyph;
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
