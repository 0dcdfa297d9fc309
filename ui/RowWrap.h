#pragma once

#include <QtGlobal>

#include <span>

// One character of a line, as the editor's wrapping sees it. The layout
// measures in 1/64 px, which a float holds exactly at any glyph's size.
struct WrapChar {
    float advance = 0;
    float overhang = 0;       // how far its glyph reaches past its advance
    bool space = false;       // a plain space: it may hang past a row's end
    bool breakBefore = false; // a line-break opportunity before it, other than after spaces
};

// Rows a line takes when wrapped as Qt's text layout wraps a block in the
// WrapAtWordBoundaryOrAnywhere mode: a row takes whole words while they fit,
// spaces after its last word hanging past its end; a row whose first word
// alone does not fit is filled again character by character.
//
// Exact for characters that are one glyph each with additive advances (no
// kerning, no shaping between them) and for lines without a run of spaces
// wider than a row (the layout may split such a run between two of its
// items, and then also the row). Counting stops at `enough`. 0 when the
// layout's answer depends on how it splits the line into items.
qsizetype wrapRows(std::span<const WrapChar> line, qreal width, qreal minimumOverhang, qsizetype enough);
