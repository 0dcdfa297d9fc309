#include "RowWrap.h"

namespace {

struct Row {
    qsizetype end;  // where the next row starts
    bool overflows; // reaches past the width: fill it character by character
    bool uncertain = false;
};

// One row from `from` on. Words are runs of non-spaces between break
// opportunities; with `anywhere` every character is a word. A word's last
// glyph counts with its overhang, which the layout measures only when the
// font's largest overhang could make the difference.
Row fillRow(std::span<const WrapChar> line, qsizetype from, qreal width, qreal minimumOverhang, bool anywhere)
{
    const auto n = static_cast<qsizetype>(line.size());
    qreal text = 0;   // the words taken, and the spaces between them
    qreal spaces = 0; // spaces after the last word taken
    qreal overhang = 0;
    bool empty = true;
    const auto inWord = [&](qsizetype i) { return i < n && !anywhere && !line[i].space && !line[i].breakBefore; };
    // The row ends before the word at `start`. Whether it then reaches past
    // the width depends on the overhang of the glyph before the word, which
    // the layout looks up in the word's own item: right only when both are
    // in one item, so a row that depends on it is left uncertain.
    const auto endBefore = [&](qsizetype start) {
        const bool beyond = text + line[start - 1].overhang > width;
        return Row{start, text > width, beyond && text <= width};
    };
    for (qsizetype i = from; i < n;) {
        if (line[i].space) {
            while (i < n && line[i].space)
                spaces += line[i++].advance;
            overhang = 0;
            if (spaces > width)
                return {i, text > width};
            continue;
        }
        const qsizetype start = i;
        qreal reach = text + spaces;
        do
            reach += line[i++].advance;
        while (inWord(i) && reach <= width);
        // Past the width the row is settled, however long the word goes on:
        // a first word overflows it, a later one ends it.
        if (reach > width && inWord(i))
            return empty ? Row{i, true} : endBefore(start);
        const qreal reachOverhang = reach + minimumOverhang > width ? line[i - 1].overhang : 0;
        if (!empty && reach + reachOverhang > width)
            return endBefore(start);
        text = reach;
        spaces = 0;
        overhang = line[i - 1].overhang;
        empty = false;
    }
    return {n, text + overhang > width};
}

} // namespace

qsizetype wrapRows(std::span<const WrapChar> line, qreal width, qreal minimumOverhang, qsizetype enough)
{
    qsizetype rows = 0;
    for (qsizetype from = 0; from < static_cast<qsizetype>(line.size()) && rows < enough; ++rows) {
        Row row = fillRow(line, from, width, minimumOverhang, false);
        if (row.overflows)
            row = fillRow(line, from, width, minimumOverhang, true);
        if (row.uncertain)
            return 0;
        from = row.end;
    }
    return rows > 0 ? rows : 1;
}
