#include "RoomStream.h"

#include "Relay.h"

#include <algorithm>

RoomStream::Start RoomStream::startOf(const StreamState &stream)
{
    Start start;
    start.from = stream.first == 0 ? stream.last + 1 : stream.first;
    const std::optional<std::uint64_t> clear = stream.lastClear ? clearPointOf(*stream.lastClear) : std::nullopt;
    // A clear point is the sequence of a message the stream gave: one past
    // its last names a message nobody sent yet, and a hub that started after
    // it would take every message until then for one delivered again.
    if (stream.first != 0 && clear && *clear <= stream.last && *clear >= stream.first - 1)
        start.from = *clear + 1;
    else
        start.clearPointLost = stream.first > 1;
    return start;
}

std::optional<std::uint64_t> RoomStream::clearPointOf(QByteArrayView payload)
{
    if (payload.isEmpty() || !std::ranges::all_of(payload, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool numeric = false;
    const std::uint64_t sequence = payload.toULongLong(&numeric);
    return numeric ? std::optional(sequence) : std::nullopt;
}

RoomStream::RoomStream(MessageLog &log, std::uint64_t from, std::uint64_t startedAt)
    : log_(log), lastSequence_(from - 1), startedAt_(startedAt)
{
}

RoomStream::Step RoomStream::apply(const LinkEvent &message)
{
    Step step;
    if (message.sequence <= lastSequence_)
        return step; // delivered again
    // Only the stream's limits drop messages: this hub lagged past them.
    if (message.sequence != lastSequence_ + 1 && !lossReported_) {
        step.lost = std::pair(lastSequence_ + 1, message.sequence - 1);
        lossReported_ = true;
    }
    lastSequence_ = message.sequence;
    const QByteArray &chunk = message.payload;
    if (message.marker || chunk.isEmpty())
        return step;
    // What the stream held before this hub started is the log's, not news.
    const bool news = message.sequence > startedAt_;
    if (chunk.front() == kHistoryRequest) {
        if (news)
            step.kind = Step::Kind::History;
        return step;
    }
    logChunk(chunk, roomLog_);
    log_.appendLine(chunk);
    if (roomLog_.text().isEmpty()) {
        log_.clear();
        step.clearPoint = message.sequence;
    }
    if (news)
        step.kind = Step::Kind::Relay;
    return step;
}
