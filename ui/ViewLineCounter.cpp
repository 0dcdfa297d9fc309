#include "ViewLineCounter.h"

#include "LogCodec.h"
#include "ShownText.h"

#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
Fixed fixed(qreal value)
{
    return static_cast<Fixed>(std::round(value * 64));
}

// Where a line may be cut for a prefix: at the start of a UTF-8 sequence,
// so that the prefix decodes as the start of the whole line does.
qsizetype sequenceStart(QByteArrayView line, qsizetype cut)
{
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// A line of bytes below 0x80, read through the table of their glyphs.
struct AsciiLine {
    const unsigned char *bytes;
    qsizetype length;
    const WrapChar *table;

    qsizetype size() const { return length; }
    WrapChar operator[](qsizetype i) const { return table[bytes[i]]; }
    void shown(qsizetype from, qsizetype to, QChar *out) const
    {
        for (qsizetype i = from; i < to; ++i) {
            const char byte = static_cast<char>(bytes[i]);
            char32_t codePoint = 0;
            *out++ = characterAt(QByteArrayView(&byte, 1), codePoint) == 0 ? QChar(kPlaceholderGlyph) : QChar(byte);
        }
    }
};

struct TextLine {
    const std::vector<WrapChar> &chars;
    const QString &text;

    qsizetype size() const { return static_cast<qsizetype>(chars.size()); }
    WrapChar operator[](qsizetype i) const { return chars[static_cast<std::size_t>(i)]; }
    void shown(qsizetype from, qsizetype to, QChar *out) const { std::copy(text.data() + from, text.data() + to, out); }
};

} // namespace

// No row holds more ink (glyphs other than spaces) than its width, unless
// one glyph alone is wider, so a line with that much ink takes `rowCap`
// rows, however long the rest of it.
struct ViewLineCounter::Tally {
    WrapLine facts{true, 0, std::numeric_limits<Fixed>::max()};
    qint64 capInk = 0;
    qint64 ink = 0;
    qint64 total = 0;
    Fixed widest = 0;

    void add(const WrapChar &c)
    {
        facts.plain = facts.plain && c.plain;
        facts.overhang = std::max(facts.overhang, c.overhang);
        total += c.advance;
        widest = std::max(widest, c.advance);
        if (!c.space) {
            facts.narrowest = std::min(facts.narrowest, c.advance);
            ink += c.advance;
        }
    }
    bool reachesCap(Fixed width) const { return ink > capInk && widest <= width; }
};

ViewLineCounter::ViewLineCounter(const QFont &font, const QTextOption &option, qreal width, qsizetype rowCap)
    : font_(font), metrics_(font_), option_(option), width_(width), rowCap_(rowCap),
      averageAdvance_(std::max<qreal>(metrics_.averageCharWidth(), 1)),
      fixedWidth_(static_cast<Fixed>(std::floor(width * 64))),
      minimumOverhang_(fixed(std::max<qreal>(0, -metrics_.minRightBearing()))),
      fromTable_(!font_.kerning() && (font_.styleStrategy() & QFont::PreferNoShaping))
{
    // The glyph stands in the line as the font's own: from a fallback font
    // it would be an item of its own to the layout.
    measure(QChar(kPlaceholderGlyph), placeholder_);
    placeholder_.simple = QRawFont::fromFont(font_).supportsCharacter(QChar(kPlaceholderGlyph));
    asciiFacts_ = {false, 0, std::numeric_limits<Fixed>::max()};
    for (char32_t byte = 0; byte < 0x80; ++byte) {
        char32_t codePoint = byte;
        const char asByte = static_cast<char>(byte);
        const bool placeholder = characterAt(QByteArrayView(&asByte, 1), codePoint) == 0;
        const Glyph &shown = placeholder ? placeholder_ : glyph(byte);
        asciiWraps_[byte] = shown.wrap;
        if (!shown.simple)
            continue; // a line with it is not wrapped from the table
        asciiFacts_.overhang = std::max(asciiFacts_.overhang, shown.wrap.overhang);
        asciiWidest_ = std::max(asciiWidest_, shown.wrap.advance);
        if (!shown.wrap.space)
            asciiFacts_.narrowest = std::min(asciiFacts_.narrowest, shown.wrap.advance);
    }
}

qsizetype ViewLineCounter::rowsOf(QByteArrayView line, qsizetype rowsBefore) const
{
    if (line.isEmpty())
        return 1;
    // Past this many rows the line takes the log to rowCap.
    const qsizetype cap = std::max<qsizetype>(rowCap_ - rowsBefore, 1);
    if (const qsizetype rows = fromTable_ ? fromAscii(line, cap) : 0; rows > 0)
        return rows;
    // A line far too long for `cap` rows is known by a prefix of it: a
    // prefix never takes more rows than the whole line. The first guess is
    // generous; a line of narrow or zero-width characters doubles it.
    const qreal charsPerRow = std::max<qreal>(width_ / averageAdvance_, 1);
    qsizetype prefix = static_cast<qsizetype>(charsPerRow * static_cast<qreal>(cap) * 2) + 64;
    for (;;) {
        if (prefix >= line.size())
            return layoutRows(shownText(decodeLog(line)), cap);
        const qsizetype rows = layoutRows(shownText(decodeLog(line.first(sequenceStart(line, prefix)))), cap);
        if (rows >= cap)
            return rows;
        prefix *= 2;
    }
}

// The rows of a line of simple characters from their advances; 0 for any
// other line, and where the advances cannot tell. A line of bytes below 0x80
// (most lines) is wrapped straight from their table, once a glance over it
// has found no tab and no other byte.
qsizetype ViewLineCounter::fromAscii(QByteArrayView line, qsizetype cap) const
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
    // Eight bytes at a time: whether any has its high bit set, or is a tab,
    // and how many are spaces.
    constexpr quint64 kOnes = 0x0101010101010101, kHighs = 0x8080808080808080, kLows = ~kHighs;
    constexpr quint64 kTabs = kOnes * '\t', kSpaces = kOnes * ' ';
    // The high bit of each byte of `word` that is 0, exactly: no borrow
    // crosses from one byte into the next.
    const auto zeroBytes = [](quint64 word) { return ~(((word & kLows) + kLows) | word) & kHighs; };
    quint64 high = 0, tab = 0;
    qsizetype spaces = 0;
    qsizetype i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        quint64 word;
        std::memcpy(&word, bytes + i, sizeof word);
        high |= word;
        tab |= zeroBytes(word ^ kTabs);
        // One per space in each byte's low bit; the product sums the bytes
        // into the top one.
        spaces += qsizetype(((zeroBytes(word ^ kSpaces) >> 7) * kOnes) >> 56);
    }
    for (; i < line.size(); ++i) {
        high |= bytes[i];
        tab |= bytes[i] == '\t' ? kHighs : 0;
        spaces += bytes[i] == ' ';
    }
    if (high & kHighs)
        return fromAdvances(line, cap);
    if ((tab & kHighs) || (!placeholder_.simple && std::any_of(bytes, bytes + line.size(), [](unsigned char b) {
                              return b < 0x20 || b == 0x7F;
                          })))
        return 0;
    // More ink than `cap` rows hold: the count stops there anyway, and a
    // long word is known by its length without being wrapped.
    if (asciiWidest_ <= fixedWidth_ &&
        qint64(line.size() - spaces) * asciiFacts_.narrowest > qint64(cap) * fixedWidth_)
        return cap;
    return wrapRows(AsciiLine{bytes, line.size(), asciiWraps_.data()}, asciiFacts_, fixedWidth_, minimumOverhang_,
                    cap, &breakCache_);
}

// The letters must be of one script: the layout lays out each run of one
// script as an item of its own, and at the seams between items its wrapping
// has ways of its own.
qsizetype ViewLineCounter::fromAdvances(QByteArrayView line, qsizetype cap) const
{
    Tally tally;
    tally.capInk = cap * fixedWidth_;
    QChar::Script script = QChar::Script_Common;
    line_.clear();
    line_.reserve(static_cast<std::size_t>(line.size()));
    text_.resize(0);
    for (qsizetype i = 0; i < line.size();) {
        char32_t codePoint = 0;
        qsizetype length = characterAt(line.sliced(i), codePoint);
        if (codePoint >= kSimpleEnd && length > 0)
            return 0;
        const Glyph &measured = length == 0 ? placeholder_ : glyph(codePoint);
        if (!measured.simple)
            return 0;
        if (measured.script != QChar::Script_Common) {
            if (script != QChar::Script_Common && script != measured.script)
                return 0;
            script = measured.script;
        }
        tally.add(measured.wrap);
        if (tally.reachesCap(fixedWidth_))
            return cap;
        line_.push_back(measured.wrap);
        text_ += length == 0 ? QChar(kPlaceholderGlyph) : QChar(static_cast<char16_t>(codePoint));
        i += std::max<qsizetype>(length, 1);
    }
    return finish(tally, TextLine{line_, text_}, cap);
}

// All of it fits, whatever its glyphs reach past their advances: no break
// needs finding.
qsizetype ViewLineCounter::finish(const Tally &tally, const auto &line, qsizetype cap) const
{
    if (tally.total + tally.facts.overhang <= fixedWidth_)
        return 1;
    return wrapRows(line, tally.facts, fixedWidth_, minimumOverhang_, cap, &breakCache_);
}

void ViewLineCounter::measure(QChar c, Glyph &glyph) const
{
    glyph.measured = true;
    glyph.simple = isSimple(c.unicode());
    glyph.wrap.advance = fixed(metrics_.horizontalAdvance(c));
    glyph.wrap.overhang = fixed(std::max<qreal>(0, -metrics_.rightBearing(c)));
    glyph.wrap.space = c == u' ';
    glyph.wrap.plain = isPlain(c);
    glyph.script = c.script();
}

qsizetype ViewLineCounter::layoutRows(const QString &text, qsizetype cap) const
{
    QTextLayout layout(text, font_);
    layout.setTextOption(option_);
    layout.beginLayout();
    qsizetype rows = 0;
    while (rows < cap) {
        QTextLine row = layout.createLine();
        if (!row.isValid())
            break;
        row.setLineWidth(width_);
        ++rows;
    }
    layout.endLayout();
    return std::max<qsizetype>(rows, 1);
}
