#pragma once

#include "LineCounter.h"

#include <QByteArray>

#include <functional>
#include <memory>

// The hub's message log: bytes, kept losslessly, lines separated by CR LF.
// Whatever a client sent comes back in a history reply exactly as it arrived
// (NUL, lone CR or LF, invalid UTF-8 included).
//
// The row count is kept up to date on every change: the completed lines'
// rows are summed once, and only the last, unterminated line is measured
// again, so an append costs what the appended bytes cost.
class MessageLog {
public:
    // However its counter lays a line out, a line counts at least one row
    // for every kMaxRowBytes bytes, so that the log, cleared past a few
    // hundred rows, holds a few tens of KB at most (about 200 * 256 bytes)
    // whatever the text: combining marks that a view stacks on one glyph
    // make no shorter line. A history reply of the whole log then goes to
    // every client without putting a reader that keeps up anywhere near its
    // cap.
    static constexpr qsizetype kMaxRowBytes = 256;
    // A line longer than this is not laid out at all: it counts as the
    // headless hub counts it, one row per started 64 bytes, so that no text,
    // however long or complex, costs the relay's thread more than laying out
    // this many bytes once.
    static constexpr qsizetype kMeasuredLineBytes = 4096;

    // A change as a replacement of [position, position + removed) by inserted.
    struct Change {
        qsizetype position;
        qsizetype removed;
        QByteArrayView inserted;
    };
    using ChangeListener = std::function<void(const Change &)>;

    explicit MessageLog(std::unique_ptr<LineCounter> counter = std::make_unique<FixedWidthLineCounter>());

    // Adds the chunk as a line of its own: chunk + CR LF when the text is
    // empty or ends with CR LF, else CR LF + chunk after the last line.
    void appendLine(QByteArrayView chunk);
    // Rows the text takes; an empty last line is not counted. Where the
    // counter stops at the count the log is cleared at, a log that reaches
    // it counts at least that many.
    qsizetype rowCount() const { return completedRows_ + lastLineRows_; }
    const QByteArray &text() const { return text_; }
    void clear();

    // An edit made in a view of the log (the operator's typing).
    void replace(qsizetype position, qsizetype removed, QByteArrayView inserted);

    // Measure every line again, e.g. after the view's width changed.
    void setLineCounter(std::unique_ptr<LineCounter> counter);
    void recount();

    // Told after each change, so that a view can follow.
    void setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

private:
    qsizetype rowsOf(QByteArrayView line, qsizetype rowsBefore) const;
    void countFrom(qsizetype lineStart);
    void notify(qsizetype position, qsizetype removed, QByteArrayView inserted);

    std::unique_ptr<LineCounter> counter_;
    QByteArray text_;
    qsizetype completedRows_ = 0;  // rows of the lines ended by CR LF
    qsizetype lastLineStart_ = 0;  // where the unterminated last line begins
    qsizetype lastLineRows_ = 0;   // its rows; 0 while it is empty
    ChangeListener listener_;
};
