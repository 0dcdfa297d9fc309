#pragma once

#include <QByteArrayView>

// How many rows one line of the log takes where it is shown. A line is the
// text between two CR LF pairs, without them; an empty line takes one row.
// rowsBefore is what the log's lines before it take: a counter that knows
// the count at which the log is cleared anyway may stop counting this line
// where the two together reach it.
class LineCounter {
public:
    virtual ~LineCounter() = default;
    virtual qsizetype rowsOf(QByteArrayView line, qsizetype rowsBefore) const = 0;
};

// For a log that no view shows: a line longer than the width counts one row
// per started width, so the log's size stays bounded whatever clients send.
class FixedWidthLineCounter final : public LineCounter {
public:
    // About what the stored window's log view shows per row.
    static constexpr qsizetype kDefaultWidth = 64;

    explicit FixedWidthLineCounter(qsizetype width = kDefaultWidth) : width_(width) {}
    qsizetype rowsOf(QByteArrayView line, qsizetype /*rowsBefore*/) const override
    {
        return line.isEmpty() ? 1 : (line.size() + width_ - 1) / width_;
    }

private:
    qsizetype width_;
};
