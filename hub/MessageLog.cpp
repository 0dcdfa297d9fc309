#include "MessageLog.h"

namespace {
constexpr QByteArrayView kLineBreak("\r\n");
} // namespace

MessageLog::MessageLog(std::unique_ptr<LineCounter> counter) : counter_(std::move(counter)) {}

void MessageLog::AppendLine(QByteArrayView chunk)
{
    const qsizetype position = text_.size();
    const qsizetype lastLine = lastLineStart_;
    if (text_.isEmpty() || text_.endsWith(kLineBreak)) {
        text_.reserve(text_.size() + chunk.size() + kLineBreak.size());
        text_.append(chunk).append(kLineBreak);
    } else {
        text_.reserve(text_.size() + kLineBreak.size() + chunk.size());
        text_.append(kLineBreak).append(chunk);
    }
    countFrom(lastLine);
    notify(position, 0, QByteArrayView(text_).sliced(position));
}

void MessageLog::Clear()
{
    const qsizetype removed = text_.size();
    text_.clear();
    completedRows_ = lastLineStart_ = lastLineRows_ = 0;
    notify(0, removed, {});
}

void MessageLog::Replace(qsizetype position, qsizetype removed, QByteArrayView inserted)
{
    text_.replace(position, removed, inserted.toByteArray());
    // An edit may join or split lines anywhere before the last one; the log
    // holds at most a few hundred rows, so measuring it all is cheap.
    Recount();
    notify(position, removed, inserted);
}

void MessageLog::SetLineCounter(std::unique_ptr<LineCounter> counter)
{
    counter_ = std::move(counter);
    Recount();
}

void MessageLog::Recount()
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
        const qsizetype end = text.indexOf(kLineBreak, start);
        if (end < 0)
            break;
        completedRows_ += counter_->rowsOf(text.sliced(start, end - start));
        start = end + kLineBreak.size();
    }
    lastLineStart_ = start;
    const QByteArrayView lastLine = text.sliced(start);
    lastLineRows_ = lastLine.isEmpty() ? 0 : counter_->rowsOf(lastLine);
}

void MessageLog::notify(qsizetype position, qsizetype removed, QByteArrayView inserted)
{
    if (listener_)
        listener_({position, removed, inserted});
}
