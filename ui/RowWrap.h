#pragma once

#include <QString>
#include <QTextBoundaryFinder>
#include <QVarLengthArray>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

// The layout measures in 1/64 px; so do these counts, exactly.
using Fixed = qint32;

// One character of a line, as the editor's wrapping sees it.
struct WrapChar {
    Fixed advance = 0;
    Fixed overhang = 0; // how far its glyph reaches past its advance
    bool space = false; // a plain space: it may hang past a row's end
    bool plain = false; // a letter or digit: no break opportunity between two
};

// What the caller knows of a line's characters, or of any it may hold.
struct WrapLine {
    bool plain = true;   // spaces, letters and digits only
    Fixed overhang = 0;  // the largest overhang
    Fixed narrowest = 0; // the smallest advance of a character not a space
};

// Rows a line takes when wrapped as Qt's text layout wraps a block in the
// WrapAtWordBoundaryOrAnywhere mode: a row takes whole words while they fit,
// spaces after its last word hanging past its end; a row whose first word
// alone does not fit is filled again character by character. Words end at
// spaces and at the break opportunities Qt's line breaking finds.
//
// Exact for characters that are one glyph each with additive advances (no
// kerning, no shaping between them). Counting stops at `cap`. 0 when the
// layout's answer depends on how it splits the line into items: where the
// width depends on an overhang across two items, and at a run of spaces
// wider than a row (the layout may split it between two of its items, and
// then also the row).
//
// Line: size(); operator[](i), the WrapChar of character i; shown(from, to,
// out), characters [from, to) as the layout sees them, one UTF-16 unit each.
class BreakCache;
template <typename Line>
qsizetype wrapRows(const Line &line, const WrapLine &facts, Fixed width, Fixed minimumOverhang, qsizetype cap,
                   BreakCache *cache = nullptr);

// The break opportunities Qt's line breaking finds in a short text (bit i:
// one before character i), kept for the next time the same text is met, as
// the words of a chat are: finding them costs a quarter of a microsecond.
class BreakCache {
public:
    static constexpr qsizetype kLongest = 24;

    quint64 breaks(QStringView text)
    {
        quint32 hash = 2166136261u;
        for (const QChar c : text)
            hash = (hash ^ c.unicode()) * 16777619u;
        Slot &slot = slots_[hash % slots_.size()];
        if (slot.length == text.size() && std::memcmp(slot.text, text.data(), sizeof(char16_t) * text.size()) == 0)
            return slot.breaks;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text.data(), text.size());
        quint64 breaks = 0;
        for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size(); at = finder.toNextBoundary())
            breaks |= quint64(1) << at;
        slot.length = text.size();
        std::memcpy(slot.text, text.data(), sizeof(char16_t) * text.size());
        slot.breaks = breaks;
        return breaks;
    }

private:
    struct Slot {
        char16_t text[kLongest];
        qsizetype length = -1;
        quint64 breaks = 0;
    };
    std::array<Slot, 512> slots_;
};

// ---------------------------------------------------------------------------

namespace rowwrap {

// Break opportunities are looked for only in a token (a run of non-spaces)
// that does not fit whole where it stands, and not at all in one of letters
// and digits. One that fits is taken whole, which is what taking its pieces
// one by one gives as long as no glyph reaches past its advance further than
// the narrowest glyph is wide: a piece's overhang is then covered by the
// pieces after it. Otherwise the whole line is searched at once. A line
// costs time in proportion to the characters of its first `cap` rows.
template <typename Line>
class Wrapper {
public:
    Wrapper(const Line &line, const WrapLine &facts, Fixed width, Fixed minimumOverhang, BreakCache *cache)
        : line_(line), n_(line.size()), width_(width), minimumOverhang_(minimumOverhang), cache_(cache),
          wholeTokens_(facts.overhang <= facts.narrowest)
    {
        if (facts.plain) {
            allKnown_ = true;
        } else if (facts.overhang > facts.narrowest) {
            allKnown_ = true;
            // Searched to its end, a line far longer than the rows that
            // count would cost more than the layout of a part of it.
            if (n_ > kSearchedWhole)
                giveUp_ = true;
            else if (!plain(0, n_))
                findBreaks(0, n_);
        }
    }

    qsizetype rows(qsizetype cap)
    {
        if (giveUp_)
            return 0;
        qsizetype rows = 0;
        for (qsizetype from = 0; from < n_ && rows < cap; ++rows) {
            Row row = fillRow(from, false);
            if (row.overflows)
                row = fillRow(from, true);
            if (row.uncertain)
                return 0;
            from = row.end;
        }
        return rows > 0 ? rows : 1;
    }

private:
    static constexpr qsizetype kSearchedWhole = 4096;

    struct Row {
        qsizetype end;  // where the next row starts
        bool overflows; // reaches past the width: fill it character by character
        bool uncertain = false;
    };

    bool breakBefore(qsizetype i) const { return !breaks_.empty() && breaks_[static_cast<std::size_t>(i)]; }
    bool plain(qsizetype from, qsizetype to) const
    {
        while (from < to && line_[from].plain)
            ++from;
        return from == to;
    }
    bool known(qsizetype i) const { return allKnown_ || (i >= knownFrom_ && i < knownTo_); }

    // The break opportunities inside the token at i, with a character of
    // context on either side.
    void findToken(qsizetype i)
    {
        qsizetype from = i, to = i;
        while (from > 0 && !line_[from - 1].space)
            --from;
        while (to < n_ && !line_[to].space)
            ++to;
        knownFrom_ = from;
        knownTo_ = to;
        if (!plain(from, to))
            findBreaks(from, to);
    }

    void findBreaks(qsizetype from, qsizetype to)
    {
        if (breaks_.empty())
            breaks_.assign(static_cast<std::size_t>(n_), 0);
        const qsizetype context = from > 0 ? from - 1 : 0;
        const qsizetype end = std::min(to + 1, n_);
        QVarLengthArray<QChar, BreakCache::kLongest> text(end - context);
        line_.shown(context, end, text.data());
        const auto mark = [&](qsizetype at) {
            if (context + at > from && context + at < to)
                breaks_[static_cast<std::size_t>(context + at)] = 1;
        };
        if (cache_ && text.size() <= BreakCache::kLongest) {
            const quint64 breaks = cache_->breaks(QStringView(text.data(), text.size()));
            for (qsizetype at = 1; at < text.size(); ++at)
                if (breaks & (quint64(1) << at))
                    mark(at);
            return;
        }
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text.data(), text.size());
        for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size(); at = finder.toNextBoundary())
            mark(at);
    }

    // The row filled again character by character, as fillRow(from, true)
    // fills it, when its first word alone reaches past the width: `reach`,
    // with the spaces before it, at `end`. Every character fits up to where
    // the reach comes within the font's largest overhang of the width; from
    // there on each fits with its own overhang, or the row ends before it.
    Row refill(qsizetype start, qsizetype end, qint64 reach) const
    {
        qsizetype last = end - 1; // reach is up to and with this character
        while (last > start && reach + minimumOverhang_ > width_)
            reach -= line_[last--].advance;
        for (qsizetype i = last + 1; i < end; ++i) {
            const WrapChar c = line_[i];
            const qint64 next = reach + c.advance;
            if (next + (next + minimumOverhang_ > width_ ? c.overhang : 0) > width_) {
                const bool beyond = reach + line_[i - 1].overhang > width_;
                return Row{i, reach > width_, beyond && reach <= width_};
            }
            reach = next;
        }
        // The first character alone reaches past the width.
        return Row{end, true};
    }

    // A row that starts with a token takes every token but the last two it
    // reaches (by advances alone) whole: each of those fits, overhang and
    // all, since more of the row follows it; so does the last but one, if
    // it fits with its own overhang. The sum runs without a branch that
    // depends on the text, which at every token's end would otherwise guess
    // wrong. Where to go on from, character by character.
    qsizetype skipTokens(qsizetype from, qint64 &text, qint64 &overhang, bool &empty) const
    {
        const Line line = line_;
        const qsizetype n = n_;
        const qint64 width = width_;
        qint64 reach = 0;
        qsizetype last = -1, beforeLast = -1; // where the last tokens reached end
        qint64 lastReach = 0, beforeLastReach = 0;
        bool afterSpace = true;
        for (qsizetype i = from; i < n && reach <= width; ++i) {
            const WrapChar c = line[i];
            const bool ends = c.space && !afterSpace;
            beforeLast = ends ? last : beforeLast;
            beforeLastReach = ends ? lastReach : beforeLastReach;
            last = ends ? i : last;
            lastReach = ends ? reach : lastReach;
            afterSpace = c.space;
            reach += c.advance;
        }
        if (last >= 0) {
            const Fixed lastOverhang = line[last - 1].overhang;
            if (lastReach + (lastReach + minimumOverhang_ > width ? lastOverhang : 0) <= width) {
                beforeLast = last;
                beforeLastReach = lastReach;
            }
        }
        if (beforeLast < 0)
            return from;
        text = beforeLastReach;
        overhang = line[beforeLast - 1].overhang;
        empty = false;
        return beforeLast;
    }

    // One row from `from` on. Words are runs of non-spaces between break
    // opportunities; with `anywhere` every character is a word. A word's
    // last glyph counts with its overhang, which the layout measures only
    // when the font's largest overhang could make the difference.
    Row fillRow(qsizetype from, bool anywhere)
    {
        // Locals, which the compiler keeps in registers in the loops below.
        const Line line = line_;
        const qsizetype n = n_;
        const qint64 width = width_;
        const qint64 minimumOverhang = minimumOverhang_;
        qint64 text = 0;   // the words taken, and the spaces between them
        qint64 spaces = 0; // spaces after the last word taken
        qint64 overhang = 0;
        bool empty = true;
        const auto fits = [&](qint64 reach, Fixed lastOverhang) {
            return reach + (reach + minimumOverhang > width ? lastOverhang : 0) <= width;
        };
        const auto take = [&](qint64 reach, Fixed lastOverhang) {
            text = reach;
            spaces = 0;
            overhang = lastOverhang;
            empty = false;
        };
        // The row ends before the word at `start`. Whether it then reaches
        // past the width depends on the overhang of the glyph before the
        // word, which the layout looks up in the word's own item: right only
        // when both are in one item, so a row that depends on it is left
        // uncertain.
        const auto endBefore = [&](qsizetype start) {
            const bool beyond = text + line[start - 1].overhang > width;
            return Row{start, text > width, beyond && text <= width};
        };
        qsizetype i = from;
        if (!anywhere && wholeTokens_ && (from == 0 || line[from - 1].space))
            i = skipTokens(from, text, overhang, empty);
        for (; i < n;) {
            WrapChar c = line[i];
            if (c.space) {
                do {
                    spaces += c.advance;
                    if (++i == n)
                        break;
                    c = line[i];
                } while (c.space);
                overhang = 0;
                if (spaces > width)
                    return {i, text > width, true};
                continue;
            }
            const qsizetype start = i;
            qint64 reach = text + spaces;
            if (anywhere) {
                reach += c.advance;
                if (!empty && !fits(reach, c.overhang))
                    return endBefore(start);
                take(reach, c.overhang);
                ++i;
                continue;
            }
            if (!known(start)) {
                // The token whole, as far as the row goes.
                bool plain = true;
                WrapChar last;
                do {
                    last = c;
                    reach += c.advance;
                    plain = plain && c.plain;
                    if (++i == n)
                        break;
                    c = line[i];
                } while (!c.space && reach <= width);
                const bool tokenEnds = i == n || c.space;
                if (tokenEnds && fits(reach, last.overhang)) {
                    take(reach, last.overhang);
                    continue;
                }
                // No break opportunity among letters and digits: as far as
                // the row goes they are one word, which was just measured.
                if (plain && (tokenEnds || c.plain)) {
                    if (reach > width && !tokenEnds)
                        return empty ? refill(start, i, reach) : endBefore(start);
                    if (!empty && !fits(reach, last.overhang))
                        return endBefore(start);
                    take(reach, last.overhang);
                    continue;
                }
                findToken(start);
                i = start;
                reach = text + spaces;
                c = line[i];
            }
            const auto inWord = [&](qsizetype at) { return at < n && !line[at].space && !breakBefore(at); };
            do
                reach += line[i++].advance;
            while (inWord(i) && reach <= width);
            // Past the width the row is settled, however long the word goes
            // on: a first word overflows it, a later one ends it.
            if (reach > width && inWord(i))
                return empty ? refill(start, i, reach) : endBefore(start);
            if (!empty && !fits(reach, line[i - 1].overhang))
                return endBefore(start);
            take(reach, line[i - 1].overhang);
        }
        return {n, text + overhang > width};
    }

    const Line line_;
    const qsizetype n_;
    const Fixed width_;
    const Fixed minimumOverhang_;
    BreakCache *const cache_;
    bool wholeTokens_;                // no overhang reaches past a glyph after it
    bool allKnown_ = false;           // every break opportunity is in breaks_
    bool giveUp_ = false;
    qsizetype knownFrom_ = 0, knownTo_ = 0; // else those of this token are
    std::vector<char> breaks_;        // before character i; empty: none found
};

} // namespace rowwrap

template <typename Line>
qsizetype wrapRows(const Line &line, const WrapLine &facts, Fixed width, Fixed minimumOverhang, qsizetype cap,
                   BreakCache *cache)
{
    return rowwrap::Wrapper<Line>(line, facts, width, minimumOverhang, cache).rows(cap);
}
