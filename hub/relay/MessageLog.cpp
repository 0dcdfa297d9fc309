#include "MessageLog.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr QByteArrayView kLineBreak("\r\n");

// Where the next CR LF starts at or after `from`, or -1. memchr for the CR:
// Qt's general substring search costs several times more on the relay's
// hot path.
qsizetype findLineBreak(QByteArrayView text, qsizetype from)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    for (const char *at = begin + from; at < end;) {
        const auto *cr = static_cast<const char *>(std::memchr(at, '\r', size_t(end - at)));
        if (!cr || cr + 1 >= end)
            return -1;
        if (cr[1] == '\n')
            return cr - begin;
        at = cr + 1;
    }
    return -1;
}

} // namespace

MessageLog::MessageLog(std::unique_ptr<LineCounter> counter) : counter_(std::move(counter)) {}

void MessageLog::appendLine(QByteArrayView chunk)
{
    const qsizetype position = text_.size();
    const qsizetype lastLine = lastLineStart_;
    // append grows the text geometrically (8 allocations for 200 lines of
    // 60 bytes); a reserve() would allocate exactly, once for every line.
    if (text_.isEmpty() || text_.endsWith(kLineBreak))
        text_.append(chunk).append(kLineBreak);
    else
        text_.append(kLineBreak).append(chunk);
    countFrom(lastLine);
    notify(position, 0, QByteArrayView(text_).sliced(position));
}

void MessageLog::clear()
{
    const qsizetype removed = text_.size();
    text_.clear();
    completedRows_ = lastLineStart_ = lastLineRows_ = 0;
    notify(0, removed, {});
}

void MessageLog::replace(qsizetype position, qsizetype removed, QByteArrayView inserted)
{
    text_.replace(position, removed, inserted.toByteArray());
    // An edit may join or split lines anywhere before the last one; the log
    // holds at most a few hundred rows, so measuring it all is cheap.
    recount();
    notify(position, removed, inserted);
}

void MessageLog::setLineCounter(std::unique_ptr<LineCounter> counter)
{
    counter_ = std::move(counter);
    recount();
}

void MessageLog::recount()
{
    completedRows_ = lastLineStart_ = lastLineRows_ = 0;
    countFrom(0);
}

// Lines from lineStart on are measured anew; lines before it are complete and
// already summed in completedRows_.
void MessageLog::countFrom(qsizetype lineStart)
{
    const QByteArrayView text(text_);
    qsizetype start = lineStart;
    for (;;) {
        const qsizetype end = findLineBreak(text, start);
        if (end < 0)
            break;
        completedRows_ += rowsOf(text.sliced(start, end - start), completedRows_);
        start = end + kLineBreak.size();
    }
    lastLineStart_ = start;
    const QByteArrayView lastLine = text.sliced(start);
    lastLineRows_ = lastLine.isEmpty() ? 0 : rowsOf(lastLine, completedRows_);
}

qsizetype MessageLog::rowsOf(QByteArrayView line, qsizetype rowsBefore) const
{
    if (line.size() > kMeasuredLineBytes)
        return FixedWidthLineCounter().rowsOf(line, rowsBefore);
    const qsizetype atLeast = (line.size() + kMaxRowBytes - 1) / kMaxRowBytes;
    return std::max(counter_->rowsOf(line, rowsBefore), atLeast);
}

void MessageLog::notify(qsizetype position, qsizetype removed, QByteArrayView inserted)
{
    if (listener_)
        listener_({position, removed, inserted});
}
